# Writes, for the include-direction test, each of our targets' folder, kind
# and direct link libraries (its own and those it passes on), one target a
# line:
#   <target>\t<kind>\t<folder relative to the source root>\t<lib>;<lib>...
function(orvanel_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    orvanel_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(orvanel_write_include_map path)
  orvanel_collect_targets(${CMAKE_SOURCE_DIR} all)
  set(text "")
  # Every target of ours, not only those named orvanel_: a bridge target in
  # between (orvanel_a -> bridge -> orvanel_b) carries the link on. A static
  # library's links are both lists: INTERFACE ones are in the second alone,
  # and a private link shows there as $<LINK_ONLY:...>, which the check reads
  # into the names it holds.
  foreach(t IN LISTS all)
    get_target_property(kind ${t} TYPE)
    if(NOT kind MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|INTERFACE_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    set(links "")
    if(NOT kind STREQUAL "INTERFACE_LIBRARY")
      get_target_property(own ${t} LINK_LIBRARIES)
      if(own)
        list(APPEND links ${own})
      endif()
    endif()
    get_target_property(passed ${t} INTERFACE_LINK_LIBRARIES)
    if(passed)
      list(APPEND links ${passed})
    endif()
    string(REPLACE "\n" " " links "${links}")
    string(APPEND text "${t}\t${kind}\t${rel}\t${links}\n")
  endforeach()
  file(WRITE ${path}.new "${text}")
  file(COPY_FILE ${path}.new ${path} ONLY_IF_DIFFERENT)
endfunction()
