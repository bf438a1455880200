# Third-party libraries, all from Debian packages (scripts/setup installs them).
find_package(CLI11 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(date REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
# Unicode tables independent of the process locale: display widths for the table, case mappings
# and letter classes for lower-casing.
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# The terminal's description for the live view (terminfo only, not the curses screen library);
# its header at build time, the library loaded by the view itself.
pkg_check_modules(TINFO REQUIRED tinfo)
if(TESSARO_BUILD_SERVER_BACKENDS)
  find_package(PostgreSQL REQUIRED)
  pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
endif()
if(TESSARO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
