/*
 * Tells a stop that was asked for from a real failure by an exception's runtime type and, for
 * system errors, its code; the two overloads call each other to unwrap nested exceptions.
 */
#include "utils/cancellation.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

#include <system_error>

namespace mirawen::utils {

bool is_cancellation(const std::exception& error) {
  if (dynamic_cast<const StopRequested*>(&error)) return true;
  if (auto* several = dynamic_cast<const boost::asio::multiple_exceptions*>(&error)) {
    return is_cancellation(several->first_exception());
  }
  if (auto* boost_error = dynamic_cast<const boost::system::system_error*>(&error)) {
    const boost::system::error_code& code = boost_error->code();
    return code == boost::asio::error::operation_aborted || code == boost::system::errc::operation_canceled;
  }
  if (auto* std_error = dynamic_cast<const std::system_error*>(&error)) {
    return std_error->code() == std::errc::operation_canceled;
  }
  return false;
}

bool is_cancellation(const std::exception_ptr& error) {
  // A null pointer must not reach rethrow_exception, whose behaviour is then undefined; it counts
  // as no cancellation.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return is_cancellation(e);
  } catch (...) {
  }
  return false;
}

}  // namespace mirawen::utils
