// Image maintenance commands (not built yet).
#include "maint/maint.h"

namespace velmar {

void dump_image(Context&, const std::string&, bool) {}
void convert_to_native(Context&, const std::string&, const std::string&) {}
void convert_to_raw(Context&, const std::string&, const std::string&) {}

}  // namespace velmar
