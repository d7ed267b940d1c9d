# orvalis: the desktop program (desktop_app.cpp), the local server shown in a
# WebKitGTK window. Built when src/desktop resolved ORVALIS_DESKTOP to on.
if(ORVALIS_WITH_DESKTOP AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/desktop_app.cpp)
  add_executable(orvalis ${CMAKE_CURRENT_LIST_DIR}/desktop_app.cpp)
  target_link_libraries(orvalis PRIVATE orvalis_desktop orvalis_app)
  orvalis_warnings(orvalis)
endif()
