#include "analyzer/settings/SimpleArchive.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/split_member.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/version.hpp>
#include <exception>
#include <locale>
#include <memory>
#include <sstream>
#include <string>

#include "analyzer/detail/SharedBlock.h"

namespace AnalyzerDetail {

namespace {

// The signature and library version of the archive header. The library version is fixed here, whatever version the
// installed Boost writes in its own header, so texts stay readable by every release that reads version 17.
const std::string kSignature = "serialization::archive";
constexpr unsigned int kLibraryVersion = 17;

// Channel class versions whose form differs when read: above 4 the device id is one token, above 10 the data type
// follows.
constexpr unsigned int kLastSplitDeviceIdVersion = 4;
constexpr unsigned int kLastImplicitDataTypeVersion = 10;

} // namespace

// The archive form of a Channel: the upper and lower halves of the device id, then the index.
struct SerializableChannel {
    Channel mChannel;

    template <typename Archive>
    void save(Archive& archive, unsigned int) const {
        const U32 upperDeviceId = static_cast<U32>(mChannel.mDeviceId >> 32);
        const U32 lowerDeviceId = static_cast<U32>(mChannel.mDeviceId);
        archive << upperDeviceId << lowerDeviceId << mChannel.mChannelIndex;
    }

    template <typename Archive>
    void load(Archive& archive, unsigned int version) {
        Channel channel;
        if (version <= kLastSplitDeviceIdVersion) {
            U32 upperDeviceId = 0;
            U32 lowerDeviceId = 0;
            archive >> upperDeviceId >> lowerDeviceId >> channel.mChannelIndex;
            channel.mDeviceId = (U64{upperDeviceId} << 32) | lowerDeviceId;
        } else {
            archive >> channel.mDeviceId >> channel.mChannelIndex;
            if (version > kLastImplicitDataTypeVersion) {
                S32 dataType = 0;
                archive >> dataType;
                channel.mDataType = static_cast<ChannelDataType>(dataType);
            }
        }
        mChannel = channel;
    }

    BOOST_SERIALIZATION_SPLIT_MEMBER()
};

struct SimpleArchiveInternals : SharedBlock {
    SimpleArchiveInternals() {
        mOutput.imbue(std::locale::classic());
        mOutputArchive = std::make_unique<boost::archive::text_oarchive>(mOutput, boost::archive::no_header);
        *mOutputArchive << kSignature << kLibraryVersion;
    }

    template <typename Value>
    bool Write(const Value& value) {
        try {
            *mOutputArchive << value;
            return !mOutput.fail();
        } catch (const std::exception&) {
            return false;
        }
    }

    bool CanRead() const { return mInputArchive != nullptr && !mInput->eof(); }

    template <typename Value>
    bool Read(Value& value) {
        if (!CanRead()) {
            return false;
        }
        try {
            Value read;
            *mInputArchive >> read;
            value = read;
            return true;
        } catch (const std::exception&) {
            Fail();
            return false;
        }
    }

    // A read that failed leaves the input failed, so that later reads fail as well.
    void Fail() { mInput->setstate(std::ios::failbit); }

    // A length token, a space and that many characters. The length is checked against what is left of the input
    // before it sizes the string. Throws archive_exception when the text is not a string.
    void ReadString(std::string& text) {
        std::size_t length = 0;
        *mInputArchive >> length;
        if (length > static_cast<std::size_t>(mInput->rdbuf()->in_avail())) {
            throw boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error);
        }
        mInput->get(); // the separating space
        std::string read(length, '\0');
        if (length > 0 && !mInput->read(read.data(), static_cast<std::streamsize>(length))) {
            throw boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error);
        }
        text = std::move(read);
    }

    // Opens an input archive on the text after checking its header.
    void Open(const std::string& text) {
        mInputArchive.reset();
        mInput.reset();
        auto input = std::make_unique<std::istringstream>(text);
        input->imbue(std::locale::classic());
        auto archive = std::make_unique<boost::archive::text_iarchive>(*input, boost::archive::no_header);
        mInput = std::move(input);
        mInputArchive = std::move(archive);
        try {
            std::string signature;
            ReadString(signature);
            if (signature != kSignature) {
                throw boost::archive::archive_exception(boost::archive::archive_exception::invalid_signature);
            }
            unsigned int version = 0;
            *mInputArchive >> version;
            if (version > kLibraryVersion) {
                throw boost::archive::archive_exception(boost::archive::archive_exception::unsupported_version);
            }
            // Read as the library version that wrote the text.
            mInputArchive->set_library_version(boost::serialization::library_version_type(version));
        } catch (...) {
            mInputArchive.reset();
            mInput.reset();
            throw;
        }
    }

    // Declared in destruction order: each archive goes before the stream it works on.
    std::unique_ptr<std::istringstream> mInput;
    std::unique_ptr<boost::archive::text_iarchive> mInputArchive;
    std::ostringstream mOutput;
    std::unique_ptr<boost::archive::text_oarchive> mOutputArchive;
    // The last text handed out.
    std::string mText;
};

} // namespace AnalyzerDetail

BOOST_CLASS_VERSION(AnalyzerDetail::SerializableChannel, 0)
BOOST_CLASS_TRACKING(AnalyzerDetail::SerializableChannel, boost::serialization::track_never)

SimpleArchive::SimpleArchive() : mInternals(new AnalyzerDetail::SimpleArchiveInternals) {}

SimpleArchive::SimpleArchive(const SimpleArchive& other) : mInternals(AnalyzerDetail::Share(other.mInternals)) {}

SimpleArchive& SimpleArchive::operator=(const SimpleArchive& other) {
    AnalyzerDetail::Reassign(mInternals, other.mInternals);
    return *this;
}

SimpleArchive::~SimpleArchive() {
    AnalyzerDetail::Release(mInternals);
}

bool SimpleArchive::operator<<(int value) {
    return mInternals->Write(value);
}

bool SimpleArchive::operator<<(unsigned int value) {
    return mInternals->Write(value);
}

bool SimpleArchive::operator<<(long long value) {
    return mInternals->Write(value);
}

bool SimpleArchive::operator<<(unsigned long long value) {
    return mInternals->Write(value);
}

bool SimpleArchive::operator<<(double value) {
    return mInternals->Write(value);
}

bool SimpleArchive::operator<<(bool value) {
    return mInternals->Write(value);
}

bool SimpleArchive::operator<<(const char* text) {
    return mInternals->Write(std::string(text != nullptr ? text : ""));
}

bool SimpleArchive::operator<<(Channel& channel) {
    return mInternals->Write(AnalyzerDetail::SerializableChannel{channel});
}

const char* SimpleArchive::GetString() {
    mInternals->mText = mInternals->mOutput.str();
    return mInternals->mText.c_str();
}

void SimpleArchive::SetString(const char* text) {
    mInternals->Open(text != nullptr ? text : "");
}

bool SimpleArchive::operator>>(int& value) {
    return mInternals->Read(value);
}

bool SimpleArchive::operator>>(unsigned int& value) {
    return mInternals->Read(value);
}

bool SimpleArchive::operator>>(long long& value) {
    return mInternals->Read(value);
}

bool SimpleArchive::operator>>(unsigned long long& value) {
    return mInternals->Read(value);
}

bool SimpleArchive::operator>>(double& value) {
    return mInternals->Read(value);
}

bool SimpleArchive::operator>>(bool& value) {
    return mInternals->Read(value);
}

bool SimpleArchive::operator>>(Channel& channel) {
    AnalyzerDetail::SerializableChannel read{channel};
    if (!mInternals->Read(read)) {
        return false;
    }
    channel = read.mChannel;
    return true;
}

bool SimpleArchive::operator>>(const char** text) {
    if (!mInternals->CanRead()) {
        return false;
    }
    try {
        std::string read;
        mInternals->ReadString(read);
        mInternals->mText = std::move(read);
        *text = mInternals->mText.c_str();
        return true;
    } catch (const std::exception&) {
        mInternals->Fail();
        return false;
    }
}
