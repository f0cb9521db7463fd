# The web front end (frontend/), built by Vite and embedded in the program.
#
# 1. `npm ci` runs in frontend/ whenever package-lock.json or package.json changed (a stamp file records the last
#    run; with a current stamp nothing touches the network).
# 2. The desktop variant (`npm run build:desktop`) is built into TW_FRONTEND_DESKTOP_DIST. It is the one embedded in
#    the program and never holds the browser imitation (src/api/mock).
# 3. src/app/asset_table.mjs turns it into the C++ asset table (library tw_frontend_assets) and writes the policy
#    file TW_FRONTEND_POLICY_JSON: {"policy": the Content-Security-Policy header served with /index.html,
#    "inlineScriptHashes": {"/index.html": ["sha256-…"]}, "scriptFileHashes": ["sha256-…", …]}.
# 4. With the tests, the browser variant (`npm run build:browser`, target tw_frontend_browser) is built into
#    TW_FRONTEND_BROWSER_DIST for the Chromium tests.
# Both npm scripts take `-- --outDir <folder>` (the folder is emptied first) and give "/index.html" and
# "/assets/<module>-<hash>.<js|css|woff2>".

set(TW_FRONTEND_SOURCE_DIR "${PROJECT_SOURCE_DIR}/frontend" CACHE PATH "The front end's workspace")
if(NOT EXISTS "${TW_FRONTEND_SOURCE_DIR}/package.json" OR NOT EXISTS "${TW_FRONTEND_SOURCE_DIR}/package-lock.json")
  message(FATAL_ERROR "no front-end workspace with package.json and package-lock.json in ${TW_FRONTEND_SOURCE_DIR}")
endif()

find_program(TW_NODE node REQUIRED)
find_program(TW_NPM npm REQUIRED)

set(TW_FRONTEND_BINARY_DIR "${PROJECT_BINARY_DIR}/frontend")
set(TW_FRONTEND_DESKTOP_DIST "${TW_FRONTEND_BINARY_DIR}/desktop")
set(TW_FRONTEND_BROWSER_DIST "${TW_FRONTEND_BINARY_DIR}/browser")
set(TW_FRONTEND_POLICY_JSON "${TW_FRONTEND_BINARY_DIR}/policy.json")
set(TW_FRONTEND_ASSET_TABLE "${TW_FRONTEND_BINARY_DIR}/asset_table.cpp")
file(MAKE_DIRECTORY "${TW_FRONTEND_BINARY_DIR}")

# --- npm ci ---
set(tw_npm_stamp "${TW_FRONTEND_BINARY_DIR}/npm-ci.stamp")
# node_modules removed by hand: the stamp no longer tells the truth.
if(NOT EXISTS "${TW_FRONTEND_SOURCE_DIR}/node_modules/.package-lock.json")
  file(REMOVE "${tw_npm_stamp}")
endif()
add_custom_command(
  OUTPUT "${tw_npm_stamp}"
  COMMAND "${TW_NPM}" ci --no-audit --no-fund --loglevel=error
  COMMAND "${CMAKE_COMMAND}" -E touch "${tw_npm_stamp}"
  DEPENDS "${TW_FRONTEND_SOURCE_DIR}/package-lock.json" "${TW_FRONTEND_SOURCE_DIR}/package.json"
  WORKING_DIRECTORY "${TW_FRONTEND_SOURCE_DIR}"
  COMMENT "npm ci in frontend/"
  VERBATIM USES_TERMINAL)

# --- what a front-end build reads ---
file(GLOB_RECURSE tw_frontend_inputs CONFIGURE_DEPENDS
  "${TW_FRONTEND_SOURCE_DIR}/src/*"
  "${TW_FRONTEND_SOURCE_DIR}/public/*"
  "${TW_FRONTEND_SOURCE_DIR}/scripts/*"
  "${TW_FRONTEND_SOURCE_DIR}/index.html"
  "${TW_FRONTEND_SOURCE_DIR}/vite.config.*"
  "${TW_FRONTEND_SOURCE_DIR}/tsconfig*.json")
list(APPEND tw_frontend_inputs "${TW_FRONTEND_SOURCE_DIR}/package.json" "${tw_npm_stamp}")

function(tw_frontend_variant variant dist stamp)
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${dist}"
    COMMAND "${TW_NPM}" run --silent "build:${variant}" -- --outDir "${dist}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS ${tw_frontend_inputs} ${ARGN}
    WORKING_DIRECTORY "${TW_FRONTEND_SOURCE_DIR}"
    COMMENT "Building the ${variant} front end"
    VERBATIM USES_TERMINAL)
endfunction()

# --- the desktop variant and its asset table ---
set(tw_desktop_stamp "${TW_FRONTEND_BINARY_DIR}/desktop.stamp")
tw_frontend_variant(desktop "${TW_FRONTEND_DESKTOP_DIST}" "${tw_desktop_stamp}")

set(tw_asset_generator "${PROJECT_SOURCE_DIR}/src/app/asset_table.mjs")
add_custom_command(
  OUTPUT "${TW_FRONTEND_ASSET_TABLE}" "${TW_FRONTEND_POLICY_JSON}"
  COMMAND "${TW_NODE}" "${tw_asset_generator}" --dist "${TW_FRONTEND_DESKTOP_DIST}"
          --cpp "${TW_FRONTEND_ASSET_TABLE}" --policy "${TW_FRONTEND_POLICY_JSON}"
  DEPENDS "${tw_desktop_stamp}" "${tw_asset_generator}"
  COMMENT "Compressing the front end into the asset table"
  VERBATIM)
add_custom_target(tw_frontend_desktop DEPENDS "${TW_FRONTEND_ASSET_TABLE}" "${TW_FRONTEND_POLICY_JSON}")

add_library(tw_frontend_assets STATIC "${TW_FRONTEND_ASSET_TABLE}")
target_include_directories(tw_frontend_assets PRIVATE "${PROJECT_SOURCE_DIR}/src")
add_dependencies(tw_frontend_assets tw_frontend_desktop)

# --- the browser variant, for the Chromium tests (after the desktop one: the two never race on node_modules) ---
if(TARNWICK_BUILD_TESTS)
  set(tw_browser_stamp "${TW_FRONTEND_BINARY_DIR}/browser.stamp")
  tw_frontend_variant(browser "${TW_FRONTEND_BROWSER_DIST}" "${tw_browser_stamp}" "${tw_desktop_stamp}")
  add_custom_target(tw_frontend_browser ALL DEPENDS "${tw_browser_stamp}")
endif()
