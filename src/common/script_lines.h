// The two lines by which a relsnap script is known: the dump writes them, the restore looks for
// them. A script's first line starts so (the library's version follows); its last line, written
// after everything else, is the completion line: a restore takes a script that lacks it for one
// cut short.
#pragma once

#define SCRIPT_FIRST_LINE_START "-- vintrel-relsnap "
#define SCRIPT_COMPLETE_LINE "-- relsnap dump complete"
