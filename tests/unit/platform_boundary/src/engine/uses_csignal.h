#pragma once

#  include <csignal>
#include "sys/notes.h"
#include <boost/asio/io_context.hpp>
