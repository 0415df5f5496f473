// The one translation unit that compiles Asio and Beast (separate compilation keeps
// builds fast: every other source only includes the declarations it uses).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
