# Fails when the link graph of the libraries under src/ has a cycle, when a file of a library
# includes a header of a library it does not link, directly or through the libraries it links, or
# when a third-party header is included outside the files that wrap that library (its seam).
# Run by CTest: cmake -DSOURCE_DIR=<checkout> -DGRAPH=<build>/library-graph.cmake -P this file.
# The graph comes from the build's CMake files; the includes are read from the sources at each run.
cmake_minimum_required(VERSION 3.22)
include(${GRAPH})

set(failures 0)

# Libraries reachable from `library` through its links, in ${out}. A library that reaches itself
# lies on a cycle.
function(reachable library out)
  set(seen)
  set(queue ${ZUNA_LINKS_${library}})
  while(queue)
    list(POP_FRONT queue next)
    if(NOT next IN_LIST seen)
      list(APPEND seen ${next})
      list(APPEND queue ${ZUNA_LINKS_${next}})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

foreach(library ${ZUNA_LIBRARIES})
  reachable(${library} reach_${library})
  if(library IN_LIST reach_${library})
    message(SEND_ERROR "cycle: ${library} links itself through ${ZUNA_LINKS_${library}}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

foreach(library ${ZUNA_LIBRARIES})
  if(library STREQUAL "zunacast")
    set(files ${SOURCE_DIR}/src/main.cpp)
  elseif(library STREQUAL "zunacast-desktop")
    set(files ${SOURCE_DIR}/src/desktop_main.cpp)
  else()
    file(GLOB_RECURSE files ${SOURCE_DIR}/src/${library}/*.h ${SOURCE_DIR}/src/${library}/*.cpp)
  endif()
  foreach(file ${files})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[A-Za-z0-9_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([A-Za-z0-9_]+)/.*$" "\\1" used "${line}")
      if(used STREQUAL library OR NOT IS_DIRECTORY ${SOURCE_DIR}/src/${used})
        continue()
      endif()
      if(NOT used IN_LIST reach_${library})
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
        message(SEND_ERROR "${shown}: ${library} includes ${line} but does not link ${used}")
        math(EXPR failures "${failures} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

# Third-party headers (a regular expression of the included name) and the only files of src/ that
# may include them, separated by "|"; a name ending in "/" admits every file of that folder. A new
# seam adds its line here and to docs/ARCHITECTURE.md.
set(seams
  "^tinyxml"  "config/XmlFile.cpp"
  "^openssl/" "core/Crypto.cpp|http/Tls.cpp"
  "^ace/"     "core/Guid.cpp|startup/Core.cpp|http/Socket.cpp|http/Tls.cpp"
  "^sqlite3"  "db/Sqlite3x.cpp"
  "^utf8"     "core/Charsets.cpp"
  "^(taglib/|tag\\.h$|fileref\\.h$|mpegfile\\.h$|id3v2|attachedpictureframe|audioproperties|synchronizedlyricsframe|tpropertymap|xiphcomment|(aiff|ape|asf|flac|mp4|mpc|oggflac|opus|vorbis|wav|wavpack)file\\.h$|apeitem|apetag|oggpageheader|tfilestream)" "media/TagLibReader.cpp"
  "^(vips/|glib)" "imaging/ImageCodec.cpp"
  "^(js/|jsapi\\.h$|jsfriendapi\\.h$|mozilla/)" "script/"
  "^(Q|miniupnpc)" "desktop/"
)
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp)
foreach(file ${sources})
  file(STRINGS ${SOURCE_DIR}/src/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*<")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>.*$" "\\1" header "${line}")
    set(rest ${seams})
    while(rest)
      list(POP_FRONT rest pattern allowed_text)
      string(REPLACE "|" ";" allowed "${allowed_text}")
      set(admitted FALSE)
      foreach(entry ${allowed})
        if(entry MATCHES "/$")
          string(FIND "${file}" "${entry}" at)
          if(at EQUAL 0)
            set(admitted TRUE)
          endif()
        elseif(file STREQUAL entry)
          set(admitted TRUE)
        endif()
      endforeach()
      if(header MATCHES "${pattern}" AND NOT admitted)
        message(SEND_ERROR "src/${file}: includes <${header}>, which only ${allowed_text} may include")
        math(EXPR failures "${failures} + 1")
      endif()
    endwhile()
  endforeach()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} problem(s) in the library graph")
endif()
list(JOIN ZUNA_LIBRARIES " " all)
message(STATUS "library graph: no cycle, every include linked, third-party headers in their seams (${all})")
