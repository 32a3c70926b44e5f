// For test binaries only; nothing the engine runs or reads calls this.
//
// A SAML provider's engine key is a fresh RSA-2048 key, and the tests add
// providers by the dozen as a fixture: those key generations were a third
// of the SAML suites' processor time. internal/testutil/hooks/cheap_hashes.cpp
// calls ReuseSPKeys before main in every test binary that links the sso
// library. Each new certificate (serial, name, dates) is still made anew;
// only its RSA key comes from a ring of four, made as first asked for, so
// keys made one after another still differ.
#pragma once

namespace orvanel::sso::testing {

void ReuseSPKeys(bool reuse = true);

}  // namespace orvanel::sso::testing
