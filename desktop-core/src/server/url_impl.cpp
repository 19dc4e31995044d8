// Boost.URL compiled once for the whole program (its headers are used elsewhere as they
// are, with no library to link).
#include <boost/url/src.hpp>
