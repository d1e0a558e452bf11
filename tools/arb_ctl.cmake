# arb_ctl: the operator's client of the agent's local control channel. It shares the channel's
# wire layout (a header-only file of the framework) and nothing else of the framework.
add_executable(arb_ctl ${CMAKE_CURRENT_LIST_DIR}/arb_ctl.cpp)
target_include_directories(arb_ctl PRIVATE ${CMAKE_SOURCE_DIR}/framework/include)
target_link_libraries(arb_ctl PRIVATE arb_types arb_platform_util arb_warnings)
add_dependencies(arb_tools arb_ctl)
install(TARGETS arb_ctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
