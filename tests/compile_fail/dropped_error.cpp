// Built only by the compile-fail check (CMakeLists.txt): a call whose returned error is
// dropped must not compile; the same call with its result used must.
#include "desktop/mobile_bridge_panel.hpp"
#include "store/query.hpp"

namespace vv {

void probe(store::Connection& conn) {
#ifdef VV_PROBE_USES_RESULT
  if (auto changed = store::execute(conn, "DELETE FROM t"); !changed) return;
  if (auto shown = desktop::show_mobile_bridge_panel("main", "p", {}); !shown) return;
#else
  store::execute(conn, "DELETE FROM t");
  desktop::show_mobile_bridge_panel("main", "p", {});
#endif
}

}  // namespace vv
