// Boost.URL built from its own sources for the cross build.
#include <boost/url/src.hpp>
