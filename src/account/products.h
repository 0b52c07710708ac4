#pragma once

#include "common/build_settings.h"
#include "common/error.h"
#include "common/http_client.h"

// The product catalogue: the one account call that needs no sign-in. Callable from any
// thread; a bridge call runs it on its own task.
namespace tamri {

// {"products": the reply's "products" when it is an array (else []), "totalresults": the
// reply's "totalresults" when it is a whole JSON number (else 0)}. Pure.
json products_from_reply(const json& reply);

// Asks the account service for the catalogue ("getproducts", without credentials).
Result<json> get_products(const HttpClient& http, const BuildSettings& settings);

} // namespace tamri
