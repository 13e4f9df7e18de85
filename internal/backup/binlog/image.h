// What the binlog work needs to know of a MariaDB primary before it runs a
// tool against it: which MariaDB tool image reads its binlogs, and the server
// id under which a receiver of one pairing and store replicates from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::binlog {

// The major and minor number at the start of a version text ("10.11.7-MariaDB"
// gives 10 and 11); ok false when the text does not begin with them.
struct majorMinorVersion {
  int Major = 0;
  int Minor = 0;
  bool OK = false;
};
majorMinorVersion majorMinor(std::string_view text);

// The MariaDB tool image for a primary of `serverVersion`: the store's own
// image when it is a MariaDB image at least as new as the server, else
// "mariadb:<major>.<minor>" of the server. A version without major and minor
// keeps the store's image.
std::string BinlogImage(std::string_view storeImage, std::string_view serverVersion);

// The replica server id of a pairing's receiver of one store: the same for
// every receiver of them, in [2000000000, 3000000000). The pairing id is
// read without case, the store name with it.
std::uint32_t BinlogServerID(std::string_view pairingID, std::string_view store);

}  // namespace tavrin::binlog
