// The process-wide HTTP machinery behind the relay client, on libcurl.
//
// curl is initialised once, on first use, from whichever thread gets there first. Transfers run on pooled
// slots: a multi handle with one easy handle. A slot keeps its idle connections in its multi handle, so a
// later call that borrows it reuses them; every slot shares one cache of DNS answers and TLS sessions
// (locked per kind of data). A slot is used by one thread at a time: the lease hands it out exclusively and
// puts it back, reset, when it goes away.
#pragma once

#include <curl/curl.h>

#include <string>

namespace talvin::agent {

// A request's header lines, freed with it. Add reports whether curl could take the line.
struct HeaderList {
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) return false;
    list = grown;
    return true;
  }
  curl_slist* list = nullptr;
};

struct CurlSlot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// Exclusive use of one slot for the lifetime of the lease; the easy handle comes with default options.
class CurlLease {
 public:
  CurlLease();
  ~CurlLease();
  CurlLease(const CurlLease&) = delete;
  CurlLease& operator=(const CurlLease&) = delete;

  // Null when curl could not allocate the handles.
  CURLM* multi() const { return slot_ ? slot_->multi : nullptr; }
  CURL* easy() const { return slot_ ? slot_->easy : nullptr; }

 private:
  CurlSlot* slot_ = nullptr;
};

// The share object every slot's easy handle uses (DNS cache and TLS sessions).
CURLSH* SharedCurlCache();

}  // namespace talvin::agent
