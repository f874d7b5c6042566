# The page and the icons compiled into the client and the devhost (both
# systems' builds include this file).
set(VELKOR_GENERATED ${CMAKE_BINARY_DIR}/generated)
option(VELKOR_REQUIRE_PAGE "Fail the build when frontend/dist is missing instead of embedding the placeholder page" OFF)

# Until resources/icons/ holds the real icon images, a placeholder is drawn
# at build time.
find_program(VELKOR_CONVERT convert)
set(VELKOR_PLACEHOLDER_ICON ${VELKOR_GENERATED}/placeholder-icon-64.png)
if(VELKOR_CONVERT)
  add_custom_command(OUTPUT ${VELKOR_PLACEHOLDER_ICON}
    COMMAND ${VELKOR_CONVERT} -size 64x64 xc:black -fill white -font DejaVu-Sans-Mono -pointsize 10
            -gravity center -annotate 0 "[VELKOR]" PNG32:${VELKOR_PLACEHOLDER_ICON}
    COMMENT "Drawing the placeholder icon")
else()
  message(FATAL_ERROR "ImageMagick's convert is needed to draw the placeholder icon (scripts/bootstrap.sh installs it)")
endif()

add_custom_target(velkor_assets_gen
  COMMAND ${CMAKE_COMMAND}
    -DPAGE_DIR=${CMAKE_SOURCE_DIR}/frontend/dist
    -DPLACEHOLDER_DIR=${CMAKE_SOURCE_DIR}/resources/placeholder
    -DREQUIRE_PAGE=${VELKOR_REQUIRE_PAGE}
    -DICON_DIR=${CMAKE_SOURCE_DIR}/resources/icons
    -DPLACEHOLDER_ICON=${VELKOR_PLACEHOLDER_ICON}
    -DOUT=${VELKOR_GENERATED}/embedded_assets_data.cpp
    -P ${CMAKE_SOURCE_DIR}/src/desktop/embed_assets.cmake
  DEPENDS ${VELKOR_PLACEHOLDER_ICON}
  BYPRODUCTS ${VELKOR_GENERATED}/embedded_assets_data.cpp
  COMMENT "Embedding the page and the icons"
  VERBATIM)

add_library(velkor_assets STATIC ${CMAKE_SOURCE_DIR}/src/desktop/embedded_assets.cpp ${VELKOR_GENERATED}/embedded_assets_data.cpp)
add_dependencies(velkor_assets velkor_assets_gen)
target_include_directories(velkor_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
