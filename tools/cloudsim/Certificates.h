#pragma once

#include <string>

namespace cloudsim {

// Writes a throw-away certificate authority and two certificates it signed into
// a folder:
//   ca.pem                 the authority's certificate (what a client must trust)
//   ca.key                 its private key
//   server.pem, server.key for 127.0.0.1, ::1 and localhost
//   client.pem             a client certificate with its key in the same file
// Returns an empty text on success, otherwise what went wrong.
std::string makeCertificates(const std::string &folder);

} // namespace cloudsim
