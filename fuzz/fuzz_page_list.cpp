// The page list a DevTools port answers on /json/list, and the choices made from it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "browser/pages.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace merxel;
  auto pages = parse_page_list(std::string_view(reinterpret_cast<const char*>(data), size));
  bool any_ws = false;
  for (const auto& page : pages) {
    any_ws = any_ws || page.ws.has_value();
    (void)is_backend_page(page, "127.0.0.1", std::string("localhost"));
    (void)dump_json(to_json(page));
  }
  auto chosen = choose_page_ws(pages, "127.0.0.1");
  fuzz::check(chosen.has_value() == any_ws, "a page is chosen exactly when one has an address");
  return 0;
}
