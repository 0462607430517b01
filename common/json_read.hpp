// The bounded reader of JSON from outside the program, by the name both programs include it. It
// lives in the layer below (json/read.hpp) so that the framework, which sees nothing of this folder,
// reads its pages' messages within the same depth limit.
#pragma once

#include "json/read.hpp"
