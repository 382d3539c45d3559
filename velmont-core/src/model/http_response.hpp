#pragma once
// An HTTP answer as every client of the program hands it on: any status
// counts as an answer, and the body is what was kept of it.

#include <string>

namespace velmont_core {

struct HttpResponse {
    long status = 0;
    std::string body;
};

}  // namespace velmont_core
