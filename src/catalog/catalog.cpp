// The image catalogue (not built yet).
#include "catalog/catalog.h"

namespace velmar {

void catalogue_images(Context&, const std::optional<std::string>&, Command) {}

}  // namespace velmar
