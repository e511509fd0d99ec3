// Command zarvex-test-node plays the remote node of the tunnel protocol on
// loopback addresses, so the client's tests run against a real peer.
package main

import (
	"crypto/tls"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"os/signal"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	kcp "github.com/xtaci/kcp-go"
)

// output keeps each report on a line of its own; tests read them as they come.
type output struct {
	mu sync.Mutex
	w  io.Writer
}

func (o *output) printf(format string, a ...interface{}) {
	o.mu.Lock()
	defer o.mu.Unlock()
	fmt.Fprintf(o.w, format+"\n", a...)
}

func kcpStats() string {
	h := kcp.DefaultSnmp.Header()
	v := kcp.DefaultSnmp.ToSlice()
	parts := make([]string, len(h))
	for i := range h {
		parts[i] = h[i] + "=" + v[i]
	}
	return "kcp snmp " + strings.Join(parts, " ")
}

// checkLoopback refuses to listen anywhere a test could leak off the machine.
func checkLoopback(addr string) error {
	host, _, err := net.SplitHostPort(addr)
	if err != nil {
		return err
	}
	if host == "localhost" {
		return nil
	}
	if ip := net.ParseIP(host); ip == nil || !ip.IsLoopback() {
		return fmt.Errorf("%s: only loopback addresses may be used", addr)
	}
	return nil
}

func fail(format string, a ...interface{}) {
	fmt.Fprintf(os.Stderr, "zarvex-test-node: "+format+"\n", a...)
	os.Exit(2)
}

func main() {
	var (
		tcpAddr   = flag.String("tcp", "", "listen address for the tcp transport")
		wsAddr    = flag.String("ws", "", "listen address for the ws transport")
		wssAddr   = flag.String("wss", "", "listen address for ws over TLS (needs -cert and -key)")
		h2cAddr   = flag.String("h2c", "", "listen address for the h2c upgrade transport")
		kcpAddr   = flag.String("kcp", "", "UDP listen address for the kcp transport")
		quicAddr  = flag.String("quic", "", "UDP listen address for the quic transport (needs -cert and -key)")
		certFile  = flag.String("cert", "", "PEM certificate for wss and quic")
		keyFile   = flag.String("key", "", "PEM private key for wss and quic")
		token     = flag.String("token", "", "token the client must present")
		wsPath    = flag.String("ws-path", "/api/v1/rpc/message", "request path of ws and wss")
		h2cPath   = flag.String("h2c-path", "/api/v1/rpc/message", "request path of the h2c upgrade")
		_         = flag.String("quic-path", "/api/v1/rpc", "path of the quic transport (the client never sends it)")
		quicALPN  = flag.String("quic-alpn", "", "comma-separated ALPN list the quic listener accepts (default none)")
		lenient   = flag.Bool("lenient", false, "accept any MessagePack encoding, not only the exact client forms")
		okMsg     = flag.String("ok-message", "ok", "message of a successful handshake reply")
		badMsg    = flag.String("auth-message", "invalid token", "message of the reply to a wrong token")
		replySize = flag.Int("reply-frame-size", 0, "pad the handshake reply to exactly this many bytes (extra key, other key order)")
		wsEmpty   = flag.Bool("ws-empty-msgs", false, "send an empty ws message before every data message")
		h2cStatus = flag.Int("h2c-status", 101, "status answered to a valid h2c upgrade request")
		kcpIdle   = flag.Duration("kcp-idle", 300*time.Second, "end a kcp tunnel after this long without data from the client")
		hsWait    = flag.Duration("handshake-timeout", 30*time.Second, "time allowed for handshake and target record")
		stats     = flag.Duration("stats", 0, "print the kcp counters at this interval (also on SIGUSR1 and at exit)")
		tunnelsAt = flag.String("tunnels", "", "listen address of GET /tunnels, the tunnel counts as \"open=N opened=N\"")
	)
	res := resolver{}
	flag.Var(res, "resolve", "name=ip: where a target name points (repeatable; ip must be loopback)")
	flag.Parse()

	out := &output{w: os.Stdout}
	n := &node{out: out, token: *token, lenient: *lenient, replyMsgOK: *okMsg, replyMsgBad: *badMsg,
		replyFrame: *replySize, resolve: res, handshakeWait: *hsWait}
	for name, ip := range res {
		if p := net.ParseIP(ip); p == nil || !p.IsLoopback() {
			fail("-resolve %s=%s: not a loopback address", name, ip)
		}
	}
	for _, a := range []string{*tcpAddr, *wsAddr, *wssAddr, *h2cAddr, *kcpAddr, *quicAddr, *tunnelsAt} {
		if a == "" {
			continue
		}
		if err := checkLoopback(a); err != nil {
			fail("%v", err)
		}
	}

	var tlsConf *tls.Config
	if *wssAddr != "" || *quicAddr != "" {
		cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
		if err != nil {
			fail("loading -cert/-key: %v", err)
		}
		tlsConf = &tls.Config{Certificates: []tls.Certificate{cert}}
	}
	listenTCP := func(addr string) net.Listener {
		ln, err := net.Listen("tcp", addr)
		if err != nil {
			fail("%v", err)
		}
		return ln
	}

	if *tcpAddr != "" {
		ln := listenTCP(*tcpAddr)
		out.printf("listening tcp %s", ln.Addr())
		go serveTCP(n, ln)
	}
	if *wsAddr != "" {
		ln := listenTCP(*wsAddr)
		out.printf("listening ws %s", ln.Addr())
		go http.Serve(ln, wsHandler(n, *wsPath, "ws", *wsEmpty))
	}
	if *wssAddr != "" {
		ln := listenTCP(*wssAddr)
		out.printf("listening wss %s", ln.Addr())
		srv := &http.Server{Handler: wsHandler(n, *wsPath, "wss", *wsEmpty), TLSConfig: tlsConf.Clone(),
			// HTTP/2 has no upgrade to WebSocket; keep ALPN off the wss listener.
			TLSNextProto: map[string]func(*http.Server, *tls.Conn, http.Handler){}}
		go srv.Serve(tls.NewListener(ln, srv.TLSConfig))
	}
	if *h2cAddr != "" {
		ln := listenTCP(*h2cAddr)
		out.printf("listening h2c %s", ln.Addr())
		go serveH2C(n, ln, *h2cPath, *h2cStatus)
	}
	if *kcpAddr != "" {
		ln, err := kcp.ListenWithOptions(*kcpAddr, nil, 10, 3)
		if err != nil {
			fail("kcp: %v", err)
		}
		// As real nodes do: room for a whole window of datagrams.
		ln.SetReadBuffer(4 << 20)
		ln.SetWriteBuffer(4 << 20)
		out.printf("listening kcp %s", ln.Addr())
		go serveKCP(n, ln, *kcpIdle)
	}
	if *quicAddr != "" {
		qt := tlsConf.Clone()
		qt.MinVersion = tls.VersionTLS13
		if *quicALPN != "" {
			qt.NextProtos = strings.Split(*quicALPN, ",")
		}
		ln, err := quic.ListenAddr(*quicAddr, qt, &quic.Config{
			HandshakeIdleTimeout: 30 * time.Second,
			MaxIdleTimeout:       600 * time.Second,
		})
		if err != nil {
			fail("quic: %v", err)
		}
		out.printf("listening quic %s", ln.Addr())
		go serveQUIC(n, ln)
	}
	if *tunnelsAt != "" {
		ln := listenTCP(*tunnelsAt)
		out.printf("listening tunnels %s", ln.Addr())
		go http.Serve(ln, tunnelCounts(n))
	}
	out.printf("ready")

	sig := make(chan os.Signal, 4)
	signal.Notify(sig, syscall.SIGUSR1, syscall.SIGINT, syscall.SIGTERM)
	var tick <-chan time.Time
	if *stats > 0 {
		tick = time.NewTicker(*stats).C
	}
	for {
		select {
		case <-tick:
			out.printf("%s", kcpStats())
		case s := <-sig:
			out.printf("%s", kcpStats())
			if s != syscall.SIGUSR1 {
				os.Exit(0)
			}
		}
	}
}

// tunnelCounts answers GET /tunnels with the tunnels open now and opened since the start.
func tunnelCounts(n *node) http.Handler {
	mux := http.NewServeMux()
	mux.HandleFunc("/tunnels", func(rw http.ResponseWriter, r *http.Request) {
		fmt.Fprintf(rw, "open=%d opened=%d\n", atomic.LoadInt64(&n.open), atomic.LoadInt64(&n.opened))
	})
	return mux
}
