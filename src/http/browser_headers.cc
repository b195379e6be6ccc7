#include "http/browser_headers.h"

#include <string>

#include "engine/endpoints.h"

namespace tarnix {

HeaderList browserHeaders(Referer referer) {
  HeaderList h{{"User-Agent", std::string(endpoints::kBrowserUserAgent)}};
  if (referer == Referer::kHomePage)
    h.emplace_back("Referer", std::string(endpoints::kHomePageURL));
  return h;
}

}  // namespace tarnix
