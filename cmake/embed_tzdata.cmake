# cmake -DDIR=<zoneinfo folder> -DOUT=<file.cpp> -P embed_tzdata.cmake
#
# Writes OUT, the definitions of src/common/tzdata.h: the TZif data of every
# zone and link that DIR/tzdata.zi names, taken from the compiled files beside
# it (Debian's tzdata package). Each file keeps its version 2+ part and footer;
# the 32-bit version 1 part, which no reader of version 2+ data looks at, is
# left out and the first header's counts set to zero, which takes about a third
# off the size. Links share their target's bytes.
file(STRINGS "${DIR}/tzdata.zi" lines REGEX "^(# version |Z |L )")

set(zones "")
set(names "")
set(version "")
foreach(line IN LISTS lines)
  if(line MATCHES "^# version ([0-9a-z]+)")
    set(version "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^Z ([^ ]+)")
    list(APPEND zones "${CMAKE_MATCH_1}")
    list(APPEND names "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^L ([^ ]+) ([^ ]+)")
    set("link_${CMAKE_MATCH_2}" "${CMAKE_MATCH_1}")
    list(APPEND names "${CMAKE_MATCH_2}")
  endif()
endforeach()
if(version STREQUAL "" OR zones STREQUAL "")
  message(FATAL_ERROR "${DIR}/tzdata.zi names no zones or no version")
endif()

string(REPEAT "00" 39 zero_counts)  # 15 unused bytes, then six 32-bit counts
set(body "")
set(index 0)
foreach(zone IN LISTS zones)
  file(READ "${DIR}/${zone}" hex HEX)
  string(SUBSTRING "${hex}" 0 10 magic)
  if(NOT magic MATCHES "^545a6966(3[2-9])$")
    message(FATAL_ERROR "${DIR}/${zone} is not TZif data of version 2 or later")
  endif()
  set(version_byte "${CMAKE_MATCH_1}")
  # isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt at byte 20.
  foreach(i RANGE 5)
    math(EXPR at "40 + ${i} * 8")
    string(SUBSTRING "${hex}" ${at} 8 count)
    math(EXPR count_${i} "0x${count}")
  endforeach()
  math(EXPR v1_size
       "${count_3} * 5 + ${count_4} * 6 + ${count_5} + ${count_2} * 8 + ${count_1} + ${count_0}")
  math(EXPR rest_at "(44 + ${v1_size}) * 2")
  string(SUBSTRING "${hex}" ${rest_at} -1 rest)
  if(NOT rest MATCHES "^545a6966")
    message(FATAL_ERROR "${DIR}/${zone}: no second header where the first one's counts point")
  endif()
  string(REGEX REPLACE "(..)" "\\\\x\\1" literal "545a6966${version_byte}${zero_counts}${rest}")
  string(APPEND body "constexpr char kZone${index}[] = \"${literal}\";\n")
  set("data_${zone}" "kZone${index}")
  math(EXPR index "${index} + 1")
endforeach()

list(SORT names)
set(table "")
set(previous "")
foreach(name IN LISTS names)
  if(name STREQUAL previous)
    message(FATAL_ERROR "${DIR}/tzdata.zi names ${name} twice")
  endif()
  set(previous "${name}")
  if(NOT name MATCHES "^[A-Za-z0-9_+-]+(/[A-Za-z0-9_+-]+)*$")
    message(FATAL_ERROR "unexpected zone name \"${name}\"")
  endif()
  set(target "${name}")
  if(DEFINED "link_${name}")
    set(target "${link_${name}}")
  endif()
  if(NOT DEFINED "data_${target}")
    message(FATAL_ERROR "link ${name} points to ${target}, which is not a zone")
  endif()
  set(data "${data_${target}}")
  string(APPEND table "    {\"${name}\", {${data}, sizeof ${data} - 1}},\n")
endforeach()

file(WRITE "${OUT}.tmp"
  "// Generated from ${DIR} (tzdata ${version}) by cmake/embed_tzdata.cmake.\n"
  "#include \"common/tzdata.h\"\n\n"
  "namespace velmaro::common::tzdata {\nnamespace {\n\n"
  "${body}\n"
  "constexpr Zone kTable[] = {\n${table}};\n\n"
  "}  // namespace\n\n"
  "const std::span<const Zone> kZones(kTable);\n"
  "const std::string_view kVersion = \"${version}\";\n\n"
  "}  // namespace velmaro::common::tzdata\n")
file(RENAME "${OUT}.tmp" "${OUT}")
