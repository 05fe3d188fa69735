#include "bridge/secret_store.hpp"
