/*
 * Defines the channel iterator's constructor and virtual destructor out of line.
 */
#include "analyzer/channels/ChannelData.h"

ChannelData::ChannelData() = default;

ChannelData::~ChannelData() = default;
