// Commands on image files alone: the dump with its header update
// (dump.cpp), and the two conversions between the kinds (convert.cpp).
#pragma once

#include <string>

#include "run/options.h"

namespace velmar {

void dump_image(Context& context, const std::string& image_name, bool update_header);
void convert_to_native(Context& context, const std::string& source_name, const std::string& destination_name);
void convert_to_raw(Context& context, const std::string& source_name, const std::string& destination_name);

}  // namespace velmar
