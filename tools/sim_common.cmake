include_guard(GLOBAL)
# Code shared by the peer simulators. They use the agent's wire layouts from its headers only,
# so they stay free of the framework and the link kit.
add_library(arb_sim_common STATIC ${CMAKE_CURRENT_LIST_DIR}/sim_common.cpp)
target_include_directories(arb_sim_common PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/agent/src
                           ${CMAKE_SOURCE_DIR}/socket_kit/include)
target_link_libraries(arb_sim_common PUBLIC arb_types PRIVATE arb_warnings)
