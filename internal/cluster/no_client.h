// What every list of the data nodes says of one this engine has no client
// of: the picker's status rows and notes, and the GeoIP, threat-intel and
// baseline loads that name the nodes they left out.
//
//   auto reached = cluster::WithClients(Nodes(), &status.Left);  // "n3: no client of it was made here (...)"
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanel::cluster {

// Why a data node of the membership has no clients here, as every list
// that names such a node says it; why is the picker's Replica::Unopened.
std::string NoClientWhy(std::string_view why);

// The line of a load's left_out for a node without a client: its name and
// unopened (NoClientWhy of the picker's why), or a plain word when the
// node's list gave none.
std::string LeftOut(std::string_view node, std::string_view unopened);

// The nodes of all that have a client, in their order; each of the others
// named in left (when given) by LeftOut. N has Name, Client and Unopened.
template <typename N>
std::vector<N> WithClients(std::vector<N> all, std::vector<std::string>* left) {
  std::vector<N> out;
  for (auto& n : all) {
    if (n.Client) {
      out.push_back(std::move(n));
    } else if (left) {
      left->push_back(LeftOut(n.Name, n.Unopened));
    }
  }
  return out;
}

}  // namespace orvanel::cluster
