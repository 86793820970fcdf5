# Makes docs/user-guide.md from packaging/LISEZMOI.txt, the mode d'emploi that
# every archive carries: the guide is that text whole, under a short title, so
# that the two can never tell different things.
#
#   cmake -P cmake/user_guide.cmake              writes docs/user-guide.md
#   cmake -DCHECK=ON -P cmake/user_guide.cmake   fails when it differs (a test)
#
# Edit packaging/LISEZMOI.txt, never the guide, then run the first command.

if(NOT DEFINED SOURCE_DIR)
  get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()
set(lisezmoi "${SOURCE_DIR}/packaging/LISEZMOI.txt")
set(guide "${SOURCE_DIR}/docs/user-guide.md")

file(READ "${lisezmoi}" mode_d_emploi)
if(mode_d_emploi MATCHES "```")
  message(FATAL_ERROR "${lisezmoi} holds a line of three backquotes, which would end the guide's text block.")
endif()

set(made "# User's guide: the mode d'emploi

<!-- Made from packaging/LISEZMOI.txt by cmake/user_guide.cmake: edit that file, then run
     `cmake -P cmake/user_guide.cmake`. The test user_guide.matches_lisezmoi fails while they differ. -->

The mode d'emploi in French, as every archive carries it beside the programs (`LISEZMOI.txt`,
from [`packaging/LISEZMOI.txt`](../packaging/LISEZMOI.txt)): how to run `flash-console` and
`flash-station`, and what to do for each message. What the programs do behind it is told for
maintainers in [console.md](console.md), [station.md](station.md) and [flasher.md](flasher.md).

```text
${mode_d_emploi}```
")

if(CHECK)
  file(READ "${guide}" present)
  if(NOT present STREQUAL made)
    message(FATAL_ERROR "docs/user-guide.md is not the text of packaging/LISEZMOI.txt: "
                        "edit packaging/LISEZMOI.txt, then run `cmake -P cmake/user_guide.cmake`.")
  endif()
else()
  file(WRITE "${guide}" "${made}")
endif()
