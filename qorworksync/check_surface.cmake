# Fails when a file of another deliverable includes an engine header outside its public
# folder (qorworksync/include/qorworksync). The tree root is every target's include
# folder, so the compiler alone cannot keep them out.
# Usage: cmake -DROOT=<tree root> -P check_surface.cmake
# The public folder itself counts: a public header must not pull in a private one.
set(deliverables sds qorgate nimbokit qorwork shellext qorversions qorworksync/include)
set(found "")
foreach(dir ${deliverables})
  file(GLOB_RECURSE sources ${ROOT}/${dir}/*.h ${ROOT}/${dir}/*.hpp ${ROOT}/${dir}/*.c ${ROOT}/${dir}/*.cpp)
  foreach(source ${sources})
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]qorworksync/src/")
    foreach(line ${lines})
      file(RELATIVE_PATH path ${ROOT} ${source})
      string(STRIP "${line}" line)
      list(APPEND found "${path}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n  " listed)
  message(FATAL_ERROR "private engine headers included by other deliverables:\n  ${listed}")
endif()
