# Every third-party library of the project, found once and exposed as a target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS filesystem regex)
find_package(utf8cpp REQUIRED)

pkg_check_modules(ACE REQUIRED IMPORTED_TARGET ACE)
pkg_check_modules(TINYXML REQUIRED IMPORTED_TARGET tinyxml)
pkg_check_modules(TAGLIB REQUIRED IMPORTED_TARGET taglib)
pkg_check_modules(MOZJS REQUIRED IMPORTED_TARGET mozjs-102)
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips)

# ACE_SSL.pc names an include folder that does not exist, which breaks pkg-config's imported
# target; link the libraries by name instead.
add_library(zuna_ace_ssl INTERFACE)
target_link_libraries(zuna_ace_ssl INTERFACE ACE_SSL PkgConfig::ACE OpenSSL::SSL OpenSSL::Crypto)
add_library(zuna::ace_ssl ALIAS zuna_ace_ssl)

# The desktop window; only src/desktop and its tests use Qt.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets Test)
