// The Windows program has no Boost.JSON library to link: its one copy is compiled here.
#include <boost/json/src.hpp>
