#include "util/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace vv {

std::string new_uuid_v4() {
  // The generator reads the system random source; one per thread keeps it lock-free.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace vv
