// The bundled example, compiled into the program so that it runs with no
// input of the user's wherever it is installed.
#pragma once

namespace zaltruvmix::cli {

extern const char* const kExampleName;
extern const char* const kExampleCsv;

}  // namespace zaltruvmix::cli
