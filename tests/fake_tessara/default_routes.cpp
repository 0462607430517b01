#include "tests/fake_tessara/fake_tessara.hpp"

namespace velquin::fake {

// Every part of Tessara the fake knows; each adds its own default answers.
void add_default_routes(FakeTessara& fake) { add_public_api_routes(fake); }

}  // namespace velquin::fake
