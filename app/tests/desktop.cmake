# Tests of the desktop platform layer and the device credentials. The keychain
# and keep-awake tests run in a private desktop session of their own
# (helpers/desktop_session.sh): a real Secret Service, stand-ins on a private bus, or
# no bus at all.
set(tidewick_desktop_session "${CMAKE_CURRENT_LIST_DIR}/helpers/desktop_session.sh")

# Stand-ins for D-Bus services, on python3-dbusmock.
add_library(tidewick_app_dbus_standins STATIC
  ${CMAKE_CURRENT_LIST_DIR}/helpers/dbus_standin.cpp
)
target_link_libraries(tidewick_app_dbus_standins PUBLIC tidewick_app_options tidewick_testkit Qt6::DBus Qt6::Test GTest::gtest)
target_compile_definitions(tidewick_app_dbus_standins PRIVATE TIDEWICK_DBUS_STANDINS="${CMAKE_CURRENT_LIST_DIR}/helpers/dbus")

add_executable(app_keychain_tests
  ${CMAKE_CURRENT_LIST_DIR}/helpers/qt_gtest_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/keychain_test.cpp
)
target_link_libraries(app_keychain_tests PRIVATE tidewick_app_model tidewick_app_dbus_standins)
add_test(NAME app_keychain.secret_service
         COMMAND "${tidewick_desktop_session}" keyring $<TARGET_FILE:app_keychain_tests>
                 --gtest_filter=SecretServiceKeychainTest.*:DeviceCredentialsOnSecretService.*)
add_test(NAME app_keychain.locked
         COMMAND "${tidewick_desktop_session}" keyring $<TARGET_FILE:app_keychain_tests> --gtest_filter=LockedKeychain.*)
add_test(NAME app_keychain.no_daemon
         COMMAND "${tidewick_desktop_session}" bus $<TARGET_FILE:app_keychain_tests> --gtest_filter=NoSecretService.*)
add_test(NAME app_keychain.no_bus
         COMMAND "${tidewick_desktop_session}" no-bus $<TARGET_FILE:app_keychain_tests> --gtest_filter=NoSecretService.*)
# A filter that selects nothing would pass silently.
set_tests_properties(app_keychain.secret_service app_keychain.locked app_keychain.no_daemon app_keychain.no_bus
                     PROPERTIES FAIL_REGULAR_EXPRESSION "Running 0 tests")

add_executable(app_keep_awake_tests
  ${CMAKE_CURRENT_LIST_DIR}/helpers/qt_gtest_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/keep_awake_test.cpp
)
target_link_libraries(app_keep_awake_tests PRIVATE tidewick_app_platform tidewick_app_dbus_standins)
add_test(NAME app_keep_awake COMMAND "${tidewick_desktop_session}" bus $<TARGET_FILE:app_keep_awake_tests>)
