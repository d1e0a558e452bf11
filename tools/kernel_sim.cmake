# The kernel-endpoint simulator: the agent's bridge peer for tests and demos.
include(${CMAKE_CURRENT_LIST_DIR}/sim_common.cmake)
add_executable(arb_kernel_sim ${CMAKE_CURRENT_LIST_DIR}/kernel_sim.cpp)
target_link_libraries(arb_kernel_sim PRIVATE arb_sim_common arb_warnings)
add_dependencies(arb_tools arb_kernel_sim)
install(TARGETS arb_kernel_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simulators)
