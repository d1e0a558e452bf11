# The quorum-server simulator: a mutually authenticated TLS peer for the agent's quorum links.
include(${CMAKE_CURRENT_LIST_DIR}/sim_common.cmake)
add_executable(arb_quorum_sim ${CMAKE_CURRENT_LIST_DIR}/quorum_sim.cpp)
target_link_libraries(arb_quorum_sim PRIVATE arb_sim_common OpenSSL::SSL OpenSSL::Crypto arb_warnings)
add_dependencies(arb_tools arb_quorum_sim)
install(TARGETS arb_quorum_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simulators)
