# The page's own tests, run by ctest with the rest: the Vitest tables and
# component tests, the preview page in headless Chromium, and the page end to
# end in the real window through WebKitWebDriver against the fakes. Each
# browser test writes its screenshots below test-output/ of the build folder.
# They run in the normal build only (nothing of them is native code to sanitize).
if(NOT PALVEX_BUILD_UI OR PALVEX_SANITIZE)
  return()
endif()

# Debian's python3 carries python3-selenium; another python3 first on PATH may not.
find_program(PALVEX_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT PALVEX_SYSTEM_PYTHON)
  find_program(PALVEX_SYSTEM_PYTHON python3)
endif()
set(page_dir ${CMAKE_CURRENT_LIST_DIR})
set(page_output ${CMAKE_BINARY_DIR}/test-output)

add_test(NAME page_vitest COMMAND ${PALVEX_NPM} test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
set_tests_properties(page_vitest PROPERTIES LABELS page TIMEOUT 300)

add_test(NAME page_preview_chromium COMMAND ${PALVEX_SYSTEM_PYTHON} ${page_dir}/preview_test.py ${CMAKE_SOURCE_DIR}/ui)
set_tests_properties(page_preview_chromium PROPERTIES
  LABELS page TIMEOUT 300 SKIP_RETURN_CODE 77 ENVIRONMENT "PALVEX_TEST_OUTPUT_DIR=${page_output}")

add_test(NAME page_desk_end_to_end
  COMMAND ${page_dir}/in_private_network.sh ${PALVEX_SYSTEM_PYTHON} ${page_dir}/desk_e2e_test.py ${CMAKE_BINARY_DIR})
set_tests_properties(page_desk_end_to_end PROPERTIES
  LABELS "page;gui" TIMEOUT 600 SKIP_RETURN_CODE 77 ENVIRONMENT "PALVEX_TEST_OUTPUT_DIR=${page_output}")

add_test(NAME page_staff_views_end_to_end
  COMMAND ${page_dir}/in_private_network.sh ${PALVEX_SYSTEM_PYTHON} ${page_dir}/staff_views_e2e_test.py ${CMAKE_BINARY_DIR})
set_tests_properties(page_staff_views_end_to_end PROPERTIES
  LABELS "page;gui" TIMEOUT 600 SKIP_RETURN_CODE 77 ENVIRONMENT "PALVEX_TEST_OUTPUT_DIR=${page_output}")

add_test(NAME page_admin_views_end_to_end
  COMMAND ${page_dir}/in_private_network.sh ${PALVEX_SYSTEM_PYTHON} ${page_dir}/admin_views_e2e_test.py ${CMAKE_BINARY_DIR})
set_tests_properties(page_admin_views_end_to_end PROPERTIES
  LABELS "page;gui" TIMEOUT 900 SKIP_RETURN_CODE 77 ENVIRONMENT "PALVEX_TEST_OUTPUT_DIR=${page_output}")

add_test(NAME page_large_club_end_to_end
  COMMAND ${page_dir}/in_private_network.sh ${PALVEX_SYSTEM_PYTHON} ${page_dir}/large_club_e2e_test.py ${CMAKE_BINARY_DIR})
set_tests_properties(page_large_club_end_to_end PROPERTIES
  LABELS "page;gui" TIMEOUT 600 SKIP_RETURN_CODE 77 ENVIRONMENT "PALVEX_TEST_OUTPUT_DIR=${page_output}")
