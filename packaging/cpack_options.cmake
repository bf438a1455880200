# Per-generator package settings, read by cpack when it runs.
# The DEB generator would put the one project summary above every component's description;
# each component description already begins with its own summary line.
if(CPACK_GENERATOR STREQUAL "DEB")
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
