/*
 * Owns secret bytes or text and overwrites them with OPENSSL_cleanse on wipe, on assignment and on
 * destruction. Both assignment operators and the destructor of each class go through its wipe(),
 * and moves leave the source empty. Accessors lend out pointers and references, so a copy made
 * through them is outside this protection.
 */
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"

// A byte string that wipes itself when dropped. Keys, secrets and nonces live here.
class SecureBytes {
  public:
    SecureBytes() = default;
    explicit SecureBytes(std::size_t size) : data_(size) {}
    explicit SecureBytes(Bytes bytes) : data_(std::move(bytes)) {}
    SecureBytes(const std::uint8_t* data, std::size_t size) : data_(data, data + size) {}
    SecureBytes(const SecureBytes& other) = default;
    SecureBytes(SecureBytes&& other) noexcept : data_(std::move(other.data_)) {
        other.data_.clear();
    }
    SecureBytes& operator=(const SecureBytes& other) {
        if (this != &other) {
            // The old secret is overwritten first, because assigning could free or reuse its
            // storage with the bytes still in it. The self-assignment test keeps this from
            // destroying the value being assigned.
            wipe();
            data_ = other.data_;
        }
        return *this;
    }
    SecureBytes& operator=(SecureBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            data_ = std::move(other.data_);
            other.data_.clear();
        }
        return *this;
    }
    ~SecureBytes() { wipe(); }

    std::uint8_t* data() { return data_.data(); }
    const std::uint8_t* data() const { return data_.data(); }
    std::size_t size() const { return data_.size(); }
    bool empty() const { return data_.empty(); }
    const Bytes& bytes() const { return data_; }
    void resize(std::size_t size) { data_.resize(size); }
    bool operator==(const SecureBytes& other) const { return data_ == other.data_; }

    // Cleansing comes before clear(), which only sets the size to zero. Unlike a plain memset,
    // OPENSSL_cleanse isn't optimized away. Calling this on an empty object does nothing.
    void wipe() {
        if (!data_.empty())
            OPENSSL_cleanse(data_.data(), data_.size());
        data_.clear();
    }

  private:
    Bytes data_;
};

// Text that wipes itself when dropped (tokens, secrets). No stream operator on purpose.
class SecureString {
  public:
    SecureString() = default;
    explicit SecureString(std::string text) : text_(std::move(text)) {}
    SecureString(const SecureString&) = default;
    SecureString(SecureString&& other) noexcept : text_(std::move(other.text_)) {
        other.text_.clear();
    }
    SecureString& operator=(const SecureString& other) {
        if (this != &other) {
            wipe();
            text_ = other.text_;
        }
        return *this;
    }
    SecureString& operator=(SecureString&& other) noexcept {
        if (this != &other) {
            wipe();
            text_ = std::move(other.text_);
            other.text_.clear();
        }
        return *this;
    }
    ~SecureString() { wipe(); }

    // The reference shows an empty string after wipe() and dangles once the object is gone.
    const std::string& str() const { return text_; }
    bool empty() const { return text_.empty(); }
    void wipe() {
        if (!text_.empty())
            OPENSSL_cleanse(text_.data(), text_.size());
        text_.clear();
    }

  private:
    std::string text_;
};
