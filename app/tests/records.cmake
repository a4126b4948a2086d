# The app's value records and enumerations, tested without a screen.
add_executable(app_model_tests
  ${CMAKE_CURRENT_LIST_DIR}/conversation_sync_settings_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diagnostic_records_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/messages_automation_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/messages_setup_status_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_sender_test.cpp
)
target_link_libraries(app_model_tests PRIVATE tidewick_app_model tidewick_testkit GTest::gtest_main)
gtest_discover_tests(app_model_tests DISCOVERY_MODE PRE_TEST
                     PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
