// The texts of the TLS layer's status codes (0 "Success" to 26 "unknown").
#pragma once

namespace vorn {

// The text of a TLS status code; a code below 0 or above 26 gives the text of
// 26, "unknown". The texts are constant.
const char* tls_code_text(int code);

}  // namespace vorn
