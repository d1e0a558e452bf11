# Management-service simulator: answers certificate requests and sends certificate events over
# the management-plane message library, driven by commands on standard input.
include(${CMAKE_CURRENT_LIST_DIR}/sim_common.cmake)
add_executable(arb_mgmt_sim ${CMAKE_CURRENT_LIST_DIR}/mgmt_sim.cpp)
target_link_libraries(arb_mgmt_sim PRIVATE arb_agent_api arb_platform arb_sim_common arb_warnings)
add_dependencies(arb_tools arb_mgmt_sim)
install(TARGETS arb_mgmt_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simulators)
