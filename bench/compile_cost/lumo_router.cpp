#include <lumo/router.hpp>
