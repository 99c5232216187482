# One static library per layer, compiled against a view of the source tree that holds only
# what the layer may include. A view is a folder in the build tree with symbolic links to the
# allowed folders or single headers under src/, and it is the layer's only include root for
# project headers: an #include of a layer it may not use finds no file and fails the build.
# (Quoted includes are looked up beside the including file first, which for a source under
# src/<layer>/ is that folder alone, so src/ itself is never reached.)
#
# ingress_layer(<name> SOURCES <files> SEES <paths under src/> [HIDES <files under src/>]
#               [LINKS <targets>])
#   makes the target ingress_<name>. A folder it SEES is linked whole, unless it holds a file
#   the layer HIDES: then each of its other files is linked alone. LINKS are public: a layer's
#   static library brings the libraries it needs to whoever links it, but never its view.
function(ingress_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 L "" "" "SOURCES;SEES;HIDES;LINKS")
  set(view ${CMAKE_BINARY_DIR}/layer-views/${name})
  file(REMOVE_RECURSE ${view})
  set(links)
  foreach(path IN LISTS L_SEES)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/src/${path})
      message(FATAL_ERROR "layer ${name} sees src/${path}, which does not exist")
    endif()
    set(hidden_here ${L_HIDES})
    list(FILTER hidden_here INCLUDE REGEX "^${path}/")
    if(hidden_here)
      file(GLOB files CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/src
           ${CMAKE_SOURCE_DIR}/src/${path}/*)
      list(REMOVE_ITEM files ${hidden_here})
      list(APPEND links ${files})
    else()
      list(APPEND links ${path})
    endif()
  endforeach()
  foreach(path IN LISTS L_HIDES)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/src/${path})
      message(FATAL_ERROR "layer ${name} hides src/${path}, which does not exist")
    endif()
  endforeach()
  foreach(path IN LISTS links)
    get_filename_component(parent ${view}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${path} ${view}/${path} SYMBOLIC)
  endforeach()
  add_library(ingress_${name} STATIC ${L_SOURCES})
  target_include_directories(ingress_${name} PRIVATE ${view})
  target_link_libraries(ingress_${name} PUBLIC ${L_LINKS})
endfunction()

# The sources of src/<dir>/, without its unit tests.
function(ingress_layer_sources out dir)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
