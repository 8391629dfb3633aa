# Builds the workbench (web/) with esbuild. node_modules is installed by `npm ci` only when it is missing or
# the lock file changed (npm's own node_modules/.package-lock.json is the stamp), so later builds need no
# network.
find_program(KESTRIN_NODE node)
find_program(KESTRIN_NPM npm)

set(KESTRIN_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(KESTRIN_WEB_MODULES_STAMP ${KESTRIN_WEB_DIR}/node_modules/.package-lock.json)

# kestrin_build_workbench(<name> <output folder> [EXTRA <folder>]): a rule that bundles the workbench into the
# output folder (EXTRA's files copied over it); sets KESTRIN_WORKBENCH_STAMP to the file that changes with it.
# The one target whose sources depend on that file must also depend on the target kestrin_web_modules.
function(kestrin_build_workbench name out)
  cmake_parse_arguments(WB "" "EXTRA" "" ${ARGN})
  if(NOT KESTRIN_NODE OR NOT KESTRIN_NPM)
    message(FATAL_ERROR "Building the web application needs Node.js and npm (scripts/setup.sh installs them), "
                        "or set KESTRIN_WEB_APP_DIR to a built web application folder")
  endif()
  if(NOT TARGET kestrin_web_modules)
    add_custom_command(
      OUTPUT ${KESTRIN_WEB_MODULES_STAMP}
      COMMAND ${KESTRIN_NPM} ci --no-audit --no-fund --loglevel=error
      DEPENDS ${KESTRIN_WEB_DIR}/package-lock.json ${KESTRIN_WEB_DIR}/package.json
      WORKING_DIRECTORY ${KESTRIN_WEB_DIR}
      COMMENT "Installing the web application's packages (npm ci)")
    add_custom_target(kestrin_web_modules DEPENDS ${KESTRIN_WEB_MODULES_STAMP})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${KESTRIN_WEB_DIR}/src/*)
  set(extra_inputs)
  set(extra_arg)
  if(WB_EXTRA)
    file(GLOB_RECURSE extra_inputs CONFIGURE_DEPENDS ${WB_EXTRA}/*)
    set(extra_arg ${WB_EXTRA})
  endif()
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${KESTRIN_NODE} ${KESTRIN_WEB_DIR}/build.mjs ${out} ${extra_arg}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${sources} ${extra_inputs} ${KESTRIN_WEB_DIR}/build.mjs ${KESTRIN_WEB_DIR}/bundle-options.mjs ${KESTRIN_WEB_DIR}/index.html ${KESTRIN_WEB_DIR}/tsconfig.json
            ${KESTRIN_WEB_MODULES_STAMP}
    WORKING_DIRECTORY ${KESTRIN_WEB_DIR}
    COMMENT "Bundling the web application into ${out}")
  set(KESTRIN_WORKBENCH_STAMP ${stamp} PARENT_SCOPE)
endfunction()
