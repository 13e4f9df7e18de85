// Boost.URL is used without a compiled library: its sources are built here,
// once for the program.
#include <boost/url/src.hpp>
