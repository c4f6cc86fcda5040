# The page (renderer/): built with Vite into the build tree's renderer/, only
# when a file of renderer/ changes. The shell embeds that folder; the page's
# unit tests (Vitest, svelte-check) run under CTest with the label "unit".
find_program(NPM_PROGRAM npm)
find_program(NODE_PROGRAM node)
if(NOT NPM_PROGRAM OR NOT NODE_PROGRAM OR NOT EXISTS ${PROJECT_SOURCE_DIR}/renderer/package.json)
  message(STATUS "renderer: node or npm missing; the program embeds the placeholder page")
  return()
endif()

set(renderer_src ${PROJECT_SOURCE_DIR}/renderer)
set(VOREL_RENDERER_DIR ${CMAKE_BINARY_DIR}/renderer)
set(VOREL_RENDERER_STAMP ${CMAKE_BINARY_DIR}/renderer-build/page.stamp)
set(renderer_modules_stamp ${renderer_src}/node_modules/.package-lock.json)

# npm ci when the lock file changed or the folder has no packages yet
# (scripts/install-deps normally did it already).
add_custom_command(
  OUTPUT ${renderer_modules_stamp}
  COMMAND ${NPM_PROGRAM} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${renderer_src}
  DEPENDS ${renderer_src}/package-lock.json
  COMMENT "Installing the page's packages")

file(GLOB_RECURSE renderer_inputs CONFIGURE_DEPENDS
     ${renderer_src}/src/* ${renderer_src}/index.html ${renderer_src}/*.ts ${renderer_src}/*.js
     ${renderer_src}/*.json)
add_custom_command(
  OUTPUT ${VOREL_RENDERER_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env VOREL_RENDERER_OUT=${VOREL_RENDERER_DIR}
          ${NODE_PROGRAM} node_modules/vite/bin/vite.js build --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${VOREL_RENDERER_STAMP}
  WORKING_DIRECTORY ${renderer_src}
  DEPENDS ${renderer_inputs} ${renderer_modules_stamp}
  COMMENT "Building the page into ${VOREL_RENDERER_DIR}")
add_custom_target(vorel_renderer ALL DEPENDS ${VOREL_RENDERER_STAMP})

add_test(NAME renderer.vitest
         COMMAND ${NODE_PROGRAM} node_modules/vitest/vitest.mjs run --reporter=dot
         WORKING_DIRECTORY ${renderer_src})
add_test(NAME renderer.svelte_check
         COMMAND ${NODE_PROGRAM} node_modules/svelte-check/bin/svelte-check
                 --tsconfig ./tsconfig.json --fail-on-warnings --output machine
         WORKING_DIRECTORY ${renderer_src})
set_tests_properties(renderer.vitest renderer.svelte_check PROPERTIES LABELS unit TIMEOUT 180)
