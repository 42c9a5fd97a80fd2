// The peer connection over Go's WebRTC stack, as a C library: one negotiated
// data channel, events into C through one function, sends paced by the
// channel's buffered amount. peer_shim.h is its C face.
package main

/*
#include <stdlib.h>
#include "peer_shim.h"

static void orv_emit(orv_peer_event_fn fn, uintptr_t context, int event, const void* data, size_t size) {
  fn(context, event, data, size);
}
*/
import "C"

import (
	"errors"
	"net"
	"os"
	"runtime"
	"runtime/debug"
	"strings"
	"sync"
	"sync/atomic"
	"time"
	"unsafe"

	"github.com/pion/ice/v2"
	"github.com/pion/transport"
	"github.com/pion/transport/stdnet"
	"github.com/pion/webrtc/v3"
)

const (
	channelLabel = "orvalis-pc-v1"
	// The SCTP association's message size limit: a larger message is refused
	// when it is sent, not when it is written out later.
	maxMessageSize = 65536
	// At most this much is handed to the SCTP stream ahead of the peer's
	// acknowledgements. Handed over at once, a whole frame leaves as one burst
	// of a few hundred datagrams, more than a receiver's default socket buffer
	// holds, and each datagram dropped there costs a retransmission timeout.
	sendWindow = 128 << 10
	// The next message goes out once the stream is down to this.
	sendLowWater = sendWindow / 2
	// The receive buffer of each ICE socket, for the same bursts from the peer.
	receiveBuffer = 4 << 20
	// How long a close waits for the peer to take the channel's close.
	channelCloseWait = 200 * time.Millisecond
	// A peer that leaves without a word (a stack that tears down without
	// closing the channel, a viewer that vanishes) is given up once nothing
	// has come from it for 5 s plus 3 s, with keep-alives every 2 s: the link
	// then ends as closed, before the session's own 12 s wait for an
	// acknowledgement would end it as a failure. The stack's default is 30 s.
	iceDisconnected = 5 * time.Second
	iceFailed       = 3 * time.Second
	iceKeepAlive    = 2 * time.Second
)

func init() {
	// At the runtime's defaults the scheduler and the collector cost the sender
	// more than twice the CPU time per frame; two threads and a lazier
	// collector bring it to what the other stack spends. The environment
	// still decides when it says otherwise.
	if os.Getenv("GOMAXPROCS") == "" {
		runtime.GOMAXPROCS(2)
	}
	if os.Getenv("GOGC") == "" {
		debug.SetGCPercent(400)
	}
}

// ICE sockets with a larger receive buffer.
type bufferedNet struct {
	*stdnet.Net
}

func (n bufferedNet) ListenUDP(network string, address *net.UDPAddr) (transport.UDPConn, error) {
	conn, err := n.Net.ListenUDP(network, address)
	if err == nil {
		_ = conn.SetReadBuffer(receiveBuffer)
	}
	return conn, err
}

var errClosed = errors.New("peer connection closed")

type peer struct {
	pc      *webrtc.PeerConnection
	channel *webrtc.DataChannel
	fn      C.orv_peer_event_fn
	context C.uintptr_t

	// Held while an event is in C; taken whole to stop events for good.
	gate    sync.RWMutex
	stopped bool

	out    *outbox
	closed chan struct{} // the channel's close notice
}

func (p *peer) emit(event C.int, data []byte) {
	p.gate.RLock()
	defer p.gate.RUnlock()
	if p.stopped {
		return
	}
	var start unsafe.Pointer
	if len(data) > 0 {
		start = unsafe.Pointer(&data[0])
	}
	C.orv_emit(p.fn, p.context, event, start, C.size_t(len(data)))
}

// The live peers by handle. A handle closed (or never made) finds nothing, so
// a call that races the close fails instead of reaching a freed peer.
var (
	peers      sync.Map
	lastHandle atomic.Uint64
)

func lookUp(handle C.uintptr_t) *peer {
	p, _ := peers.Load(uint64(handle))
	found, _ := p.(*peer)
	return found
}

func setError(out **C.char, err error) {
	if out != nil {
		*out = C.CString(err.Error())
	}
}

// "stun://HOST:PORT" as the stack's ICE server URL.
func iceServers(stun string) []webrtc.ICEServer {
	if stun == "" {
		return nil
	}
	return []webrtc.ICEServer{{URLs: []string{"stun:" + strings.TrimPrefix(stun, "stun://")}}}
}

//export orv_peer_create
func orv_peer_create(stun *C.char, fn C.orv_peer_event_fn, context C.uintptr_t, errorOut **C.char) C.uintptr_t {
	var settings webrtc.SettingEngine
	// The certificate is checked against the sealed description's fingerprints
	// by the caller, which needs to see a wrong one to refuse the peer.
	settings.DisableCertificateFingerprintVerification(true)
	settings.SetICEMulticastDNSMode(ice.MulticastDNSModeDisabled)
	settings.SetICETimeouts(iceDisconnected, iceFailed, iceKeepAlive)
	if base, err := stdnet.NewNet(); err == nil {
		settings.SetNet(bufferedNet{base})
	}
	api := webrtc.NewAPI(webrtc.WithSettingEngine(settings))
	pc, err := api.NewPeerConnection(webrtc.Configuration{ICEServers: iceServers(C.GoString(stun))})
	if err != nil {
		setError(errorOut, err)
		return 0
	}
	p := &peer{pc: pc, fn: fn, context: context, out: newOutbox(sendWindow, sendLowWater), closed: make(chan struct{})}
	pc.OnICECandidate(func(candidate *webrtc.ICECandidate) {
		if candidate == nil {
			p.emit(C.ORV_PEER_GATHERED, nil)
		} else {
			p.emit(C.ORV_PEER_CANDIDATE, nil)
		}
	})
	pc.OnConnectionStateChange(func(state webrtc.PeerConnectionState) {
		if state == webrtc.PeerConnectionStateFailed || state == webrtc.PeerConnectionStateClosed {
			p.out.stop()
			p.emit(C.ORV_PEER_ENDED, nil)
		}
	})
	handle := lastHandle.Add(1)
	peers.Store(handle, p)
	return C.uintptr_t(handle)
}

//export orv_peer_create_channel
func orv_peer_create_channel(handle C.uintptr_t, errorOut **C.char) C.int {
	p := lookUp(handle)
	if p == nil {
		setError(errorOut, errClosed)
		return 1
	}
	negotiated := true
	id := uint16(0)
	channel, err := p.pc.CreateDataChannel(channelLabel, &webrtc.DataChannelInit{Negotiated: &negotiated, ID: &id})
	if err != nil {
		setError(errorOut, err)
		return 1
	}
	p.channel = channel
	channel.SetBufferedAmountLowThreshold(sendLowWater)
	channel.OnBufferedAmountLow(p.out.drained)
	channel.OnOpen(func() { p.emit(C.ORV_PEER_OPENED, nil) })
	channel.OnClose(func() {
		select {
		case <-p.closed:
		default:
			close(p.closed)
		}
		p.out.stop()
		p.emit(C.ORV_PEER_CHANNEL_CLOSED, nil)
	})
	channel.OnError(func(error) { p.emit(C.ORV_PEER_CHANNEL_ERROR, nil) })
	channel.OnMessage(func(message webrtc.DataChannelMessage) {
		if message.IsString {
			p.emit(C.ORV_PEER_TEXT, message.Data)
		} else {
			p.emit(C.ORV_PEER_BINARY, message.Data)
		}
	})
	go p.out.run(channel)
	return 0
}

//export orv_peer_create_description
func orv_peer_create_description(handle C.uintptr_t, offer C.int, sdpOut **C.char, errorOut **C.char) C.int {
	p := lookUp(handle)
	if p == nil {
		setError(errorOut, errClosed)
		return 1
	}
	var description webrtc.SessionDescription
	var err error
	if offer != 0 {
		description, err = p.pc.CreateOffer(nil)
	} else {
		description, err = p.pc.CreateAnswer(nil)
	}
	if err != nil {
		setError(errorOut, err)
		return 1
	}
	*sdpOut = C.CString(description.SDP)
	return 0
}

//export orv_peer_set_description
func orv_peer_set_description(handle C.uintptr_t, local C.int, kind C.int, sdp *C.char, errorOut **C.char) C.int {
	p := lookUp(handle)
	if p == nil {
		setError(errorOut, errClosed)
		return 1
	}
	description := webrtc.SessionDescription{Type: webrtc.SDPType(kind), SDP: C.GoString(sdp)}
	var err error
	if local != 0 {
		err = p.pc.SetLocalDescription(description)
	} else {
		err = p.pc.SetRemoteDescription(description)
	}
	if err != nil {
		setError(errorOut, err)
		return 1
	}
	return 0
}

// The local description with the candidates gathered so far; NULL when none is set.
//
//export orv_peer_local_description
func orv_peer_local_description(handle C.uintptr_t, kind *C.int) *C.char {
	p := lookUp(handle)
	if p == nil {
		return nil
	}
	description := p.pc.LocalDescription()
	if description == nil {
		return nil
	}
	*kind = C.int(description.Type)
	return C.CString(description.SDP)
}

//export orv_peer_channel_state
func orv_peer_channel_state(handle C.uintptr_t) C.int {
	p := lookUp(handle)
	if p == nil || p.channel == nil {
		return 0
	}
	return C.int(p.channel.ReadyState())
}

//export orv_peer_send
func orv_peer_send(handle C.uintptr_t, data unsafe.Pointer, size C.size_t) C.int {
	p := lookUp(handle)
	if p == nil || p.channel == nil || p.channel.ReadyState() != webrtc.DataChannelStateOpen {
		return C.ORV_SEND_CLOSED
	}
	if size > maxMessageSize {
		return C.ORV_SEND_REFUSED
	}
	if !p.out.push(C.GoBytes(data, C.int(size))) {
		return C.ORV_SEND_CLOSED
	}
	return C.ORV_SEND_QUEUED
}

// The DER certificate the peer presented in the DTLS handshake; NULL before it.
//
//export orv_peer_remote_certificate
func orv_peer_remote_certificate(handle C.uintptr_t, size *C.size_t) unsafe.Pointer {
	p := lookUp(handle)
	if p == nil {
		return nil
	}
	sctp := p.pc.SCTP()
	if sctp == nil || sctp.Transport() == nil {
		return nil
	}
	certificate := sctp.Transport().GetRemoteCertificate()
	if len(certificate) == 0 {
		return nil
	}
	*size = C.size_t(len(certificate))
	return C.CBytes(certificate)
}

//export orv_peer_close_channel
func orv_peer_close_channel(handle C.uintptr_t) {
	if p := lookUp(handle); p != nil && p.channel != nil {
		_ = p.channel.Close()
	}
}

// Tears the connection down and frees the handle; no event comes after it
// returns. With notify, an open channel is closed first so that the peer
// learns at once, waiting a short while for that and no more.
//
//export orv_peer_close
func orv_peer_close(handle C.uintptr_t, notify C.int) {
	loaded, found := peers.LoadAndDelete(uint64(handle))
	if !found {
		return
	}
	p := loaded.(*peer)
	if notify != 0 && p.channel != nil && p.channel.ReadyState() == webrtc.DataChannelStateOpen {
		_ = p.channel.Close()
		select {
		case <-p.closed:
		case <-time.After(channelCloseWait):
		}
	}
	p.gate.Lock()
	p.stopped = true
	p.gate.Unlock()
	p.out.stop()
	_ = p.pc.Close()
}

func main() {}
