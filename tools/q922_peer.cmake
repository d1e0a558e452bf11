# q922_peer: one end of a Q.922 link, built on the framework with links switched on. Two of them
# talk over UDP or Ethernet; the tests use it and a person can watch them.
add_executable(q922_peer ${CMAKE_CURRENT_LIST_DIR}/q922_peer.cpp)
target_link_libraries(q922_peer PRIVATE arb_framework arb_warnings)
add_dependencies(arb_tools q922_peer)
