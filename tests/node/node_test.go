package main

// These tests play the client by hand, with bytes written out literally and a
// byte-at-a-time key stream, so they do not share the node's own helpers.

import (
	"bytes"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/base64"
	"encoding/binary"
	"fmt"
	"io"
	"math/big"
	"net"
	"net/http"
	"strings"
	"sync"
	"testing"
	"time"

	"github.com/gorilla/websocket"
	quic "github.com/lucas-clemente/quic-go"
	kcp "github.com/xtaci/kcp-go"
)

type lines struct {
	mu  sync.Mutex
	buf bytes.Buffer
}

func (l *lines) Write(p []byte) (int, error) {
	l.mu.Lock()
	defer l.mu.Unlock()
	return l.buf.Write(p)
}

func (l *lines) String() string {
	l.mu.Lock()
	defer l.mu.Unlock()
	return l.buf.String()
}

// waitFor waits until every wanted line has been printed, in this order.
func (l *lines) waitFor(t *testing.T, want ...string) {
	t.Helper()
	deadline := time.Now().Add(5 * time.Second)
	for {
		s, i := l.String(), 0
		for _, ln := range strings.Split(s, "\n") {
			if i < len(want) && ln == want[i] {
				i++
			}
		}
		if i == len(want) {
			return
		}
		if time.Now().After(deadline) {
			t.Fatalf("missing line %q; output:\n%s", want[i], s)
		}
		time.Sleep(10 * time.Millisecond)
	}
}

// refXOR is the key stream as defined, one byte at a time.
func refXOR(key, data []byte, pos int) {
	for i := range data {
		j := (pos + i) % (256 * len(key))
		data[i] ^= key[j%len(key)] ^ byte(j%256)
	}
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}

func frame(p []byte) []byte {
	return append(binary.BigEndian.AppendUint32(nil, uint32(len(p))), p...)
}

func readFrameT(t *testing.T, r io.Reader) []byte {
	t.Helper()
	var h [4]byte
	if _, err := io.ReadFull(r, h[:]); err != nil {
		t.Fatalf("reading frame length: %v", err)
	}
	b := make([]byte, binary.BigEndian.Uint32(h[:]))
	if _, err := io.ReadFull(r, b); err != nil {
		t.Fatalf("reading frame: %v", err)
	}
	return b
}

func fixstr(s string) []byte { return append([]byte{0xa0 | byte(len(s))}, s...) }

func handshakeBytes(token string, key []byte) []byte {
	b := []byte{0x82}
	b = append(b, fixstr("token")...)
	b = append(b, fixstr(token)...)
	b = append(b, fixstr("random_key")...)
	b = append(b, 0xb8)
	return append(b, base64.StdEncoding.EncodeToString(key)...)
}

// targetBytes writes the keys in an order other than the node's struct order.
func targetBytes(addr string, port uint16, cmd byte) []byte {
	b := []byte{0x84}
	b = append(b, fixstr("command")...)
	b = append(b, 0xcc, cmd)
	b = append(b, fixstr("port")...)
	b = append(b, 0xcd, byte(port>>8), byte(port))
	b = append(b, fixstr("address")...)
	b = append(b, fixstr(addr)...)
	b = append(b, fixstr("protocol_type")...)
	pt := byte(0)
	if cmd == 3 {
		pt = 1
	}
	return append(b, 0xcc, pt)
}

// clientConn is the client's side of one tunnel over some transport.
type clientConn struct {
	io.ReadWriter
	halfClose func() error // nil when the transport has none
	close     func()
}

// openTunnel does the handshake and sends the target; it returns the
// deciphered reply map's raw bytes for the caller to check.
func openTunnel(t *testing.T, c clientConn, token string, target []byte) ([]byte, []byte) {
	t.Helper()
	key := make([]byte, 16)
	rand.Read(key)
	if _, err := c.Write(frame(handshakeBytes(token, key))); err != nil {
		t.Fatal(err)
	}
	resp := readFrameT(t, c)
	refXOR(key, resp, 0)
	if target != nil {
		tb := append([]byte(nil), target...)
		refXOR(key, tb, 0)
		if _, err := c.Write(frame(tb)); err != nil {
			t.Fatal(err)
		}
	}
	return key, resp
}

var okReply = append(append([]byte{0x82}, fixstr("success")...), append([]byte{0xc3}, append(fixstr("message"), fixstr("ok")...)...)...)

func startNode(t *testing.T) (*node, *lines) {
	out := &lines{}
	return &node{out: &output{w: out}, token: "secret-token", replyMsgOK: "ok", replyMsgBad: "invalid token",
		resolve: resolver{"target.test": "127.0.0.1"}, handshakeWait: 5 * time.Second}, out
}

func listen(t *testing.T, network string) net.Listener {
	ln, err := net.Listen(network, "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { ln.Close() })
	return ln
}

// sinkServer reads until the end of stream, then answers the SHA-256 of what
// it got and a fixed body, and closes: it only finishes if the node passed
// the client's half-close on.
func sinkServer(t *testing.T, body []byte) int {
	ln := listen(t, "tcp")
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			go func() {
				defer c.Close()
				h := sha256.New()
				io.Copy(h, c)
				c.Write(h.Sum(nil))
				c.Write(body)
			}()
		}
	}()
	return ln.Addr().(*net.TCPAddr).Port
}

func selfSigned(t *testing.T) tls.Certificate {
	k, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	tmpl := &x509.Certificate{SerialNumber: big.NewInt(1), Subject: pkix.Name{CommonName: "node.test"},
		DNSNames: []string{"node.test"}, NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(time.Hour)}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &k.PublicKey, k)
	if err != nil {
		t.Fatal(err)
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: k}
}

func TestConnectRelayOverStreamTransports(t *testing.T) {
	n, out := startNode(t)
	body := make([]byte, 200000)
	rand.Read(body)
	port := sinkServer(t, body)

	tcpLn := listen(t, "tcp")
	go serveTCP(n, tcpLn)
	h2cLn := listen(t, "tcp")
	go serveH2C(n, h2cLn, "/api/v1/rpc/message", 101)
	wsLn := listen(t, "tcp")
	go http.Serve(wsLn, wsHandler(n, "/api/v1/rpc/message", "ws", true))

	cert := selfSigned(t)
	wssLn := tls.NewListener(listen(t, "tcp"), &tls.Config{Certificates: []tls.Certificate{cert}})
	go http.Serve(wssLn, wsHandler(n, "/api/v1/rpc/message", "wss", false))
	qln, err := quic.ListenAddr("127.0.0.1:0", &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"t"}}, nil)
	if err != nil {
		t.Fatal(err)
	}
	defer qln.Close()
	go serveQUIC(n, qln)

	dialers := map[string]func() clientConn{
		"tcp": func() clientConn {
			c, err := net.Dial("tcp", tcpLn.Addr().String())
			if err != nil {
				t.Fatal(err)
			}
			return clientConn{c, c.(*net.TCPConn).CloseWrite, func() { c.Close() }}
		},
		"h2c": func() clientConn {
			c, err := net.Dial("tcp", h2cLn.Addr().String())
			if err != nil {
				t.Fatal(err)
			}
			fmt.Fprintf(c, "GET /api/v1/rpc/message HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: \r\n\r\n")
			want := "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n"
			got := make([]byte, len(want))
			if _, err := io.ReadFull(c, got); err != nil || string(got) != want {
				t.Fatalf("upgrade reply %q, %v", got, err)
			}
			return clientConn{c, c.(*net.TCPConn).CloseWrite, func() { c.Close() }}
		},
		"ws": func() clientConn {
			ws, _, err := websocket.DefaultDialer.Dial("ws://"+wsLn.Addr().String()+"/api/v1/rpc/message", nil)
			if err != nil {
				t.Fatal(err)
			}
			rw := &wsTunnel{c: ws}
			return clientConn{rw, ws.UnderlyingConn().(*net.TCPConn).CloseWrite, func() { ws.Close() }}
		},
		"wss": func() clientConn {
			d := websocket.Dialer{TLSClientConfig: &tls.Config{InsecureSkipVerify: true}}
			ws, _, err := d.Dial("wss://"+wssLn.Addr().String()+"/api/v1/rpc/message", nil)
			if err != nil {
				t.Fatal(err)
			}
			return clientConn{&wsTunnel{c: ws}, ws.UnderlyingConn().(*tls.Conn).CloseWrite, func() { ws.Close() }}
		},
		"quic": func() clientConn {
			conn, err := quic.DialAddr(qln.Addr().String(), &tls.Config{InsecureSkipVerify: true, NextProtos: []string{"t"}}, nil)
			if err != nil {
				t.Fatal(err)
			}
			s, err := conn.OpenStreamSync(context.Background())
			if err != nil {
				t.Fatal(err)
			}
			return clientConn{s, s.Close, func() { conn.CloseWithError(0, "connection closed") }}
		},
	}
	for _, name := range []string{"tcp", "h2c", "ws", "wss", "quic"} {
		t.Run(name, func(t *testing.T) {
			c := dialers[name]()
			defer c.close()
			// A lost end of stream would hang the read below; cut it short instead.
			watchdog := time.AfterFunc(10*time.Second, c.close)
			defer watchdog.Stop()
			key, resp := openTunnel(t, c, "secret-token", targetBytes("target.test", uint16(port), 1))
			if !bytes.Equal(resp, okReply) {
				t.Fatalf("reply % x, want % x", resp, okReply)
			}
			// Odd-sized writes so the key-stream position crosses its 4096-byte wrap mid-write.
			up := make([]byte, 150001)
			rand.Read(up)
			pos := 0
			for off := 0; off < len(up); off += 7777 {
				chunk := append([]byte(nil), up[off:min(off+7777, len(up))]...)
				refXOR(key, chunk, pos)
				pos += len(chunk)
				if _, err := c.Write(chunk); err != nil {
					t.Fatal(err)
				}
			}
			if err := c.halfClose(); err != nil {
				t.Fatal(err)
			}
			got, err := io.ReadAll(c)
			if err != nil && !websocket.IsCloseError(err, websocket.CloseAbnormalClosure) {
				t.Fatalf("reading to the end: %v", err)
			}
			refXOR(key, got, 0)
			sum := sha256.Sum256(up)
			if want := append(sum[:], body...); !bytes.Equal(got, want) {
				t.Fatalf("got %d bytes back, want %d (digest then body)", len(got), len(want))
			}
			out.waitFor(t, fmt.Sprintf("target tcp target.test:%d via=%s", port, name),
				fmt.Sprintf("relay end tcp target.test:%d up=%d down=%d via=%s", port, len(up), len(got), name))
			if name == "quic" {
				c.close()
				out.waitFor(t, "quic stream fin", "quic close code=0 remote=true reason=connection closed")
			}
		})
	}
}

func TestWrongTokenGetsFailureReply(t *testing.T) {
	n, out := startNode(t)
	ln := listen(t, "tcp")
	go serveTCP(n, ln)
	c, err := net.Dial("tcp", ln.Addr().String())
	if err != nil {
		t.Fatal(err)
	}
	defer c.Close()
	_, resp := openTunnel(t, clientConn{ReadWriter: c}, "wrong", nil)
	want := append(append([]byte{0x82}, fixstr("success")...), append([]byte{0xc2}, append(fixstr("message"), fixstr("invalid token")...)...)...)
	if !bytes.Equal(resp, want) {
		t.Fatalf("reply % x, want % x", resp, want)
	}
	c.SetReadDeadline(time.Now().Add(5 * time.Second))
	if rest, err := io.ReadAll(c); err != nil || len(rest) != 0 {
		t.Fatalf("after the reply: %d bytes, %v; want a clean end", len(rest), err)
	}
	out.waitFor(t, "auth failed tcp")
}

// A target record whose port is a positive fixint (what a generic encoder
// writes for 80) decodes fine, but is not what the client must send.
func TestLooseTargetEncodingIsRefused(t *testing.T) {
	n, out := startNode(t)
	ln := listen(t, "tcp")
	go serveTCP(n, ln)
	c, err := net.Dial("tcp", ln.Addr().String())
	if err != nil {
		t.Fatal(err)
	}
	defer c.Close()
	tb := targetBytes("target.test", 80, 1)
	tb = bytes.Replace(tb, []byte{0xcd, 0, 80}, []byte{80}, 1)
	openTunnel(t, clientConn{ReadWriter: c}, "secret-token", tb)
	c.SetReadDeadline(time.Now().Add(5 * time.Second))
	if rest, _ := io.ReadAll(c); len(rest) != 0 {
		t.Fatalf("node sent %d bytes after a malformed target", len(rest))
	}
	out.waitFor(t, "protocol error tcp: target: port header 0x50, want 0xcd")
	if strings.Contains(out.String(), "target tcp") {
		t.Fatal("node accepted the malformed target")
	}
}

func TestUDPAssociateOverKCP(t *testing.T) {
	n, out := startNode(t)
	n.resolve["udp.test"] = "127.0.0.1"
	echo, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		t.Fatal(err)
	}
	defer echo.Close()
	go func() {
		b := make([]byte, 65535)
		for {
			k, from, err := echo.ReadFromUDP(b)
			if err != nil {
				return
			}
			echo.WriteToUDP(append([]byte("echo:"), b[:k]...), from)
		}
	}()
	eport := echo.LocalAddr().(*net.UDPAddr).Port

	before := kcp.DefaultSnmp.Copy()
	ln, err := kcp.ListenWithOptions("127.0.0.1:0", nil, 10, 3)
	if err != nil {
		t.Fatal(err)
	}
	defer ln.Close()
	go serveKCP(n, ln, 10*time.Second)
	s, err := kcp.DialWithOptions(ln.Addr().String(), nil, 10, 3)
	if err != nil {
		t.Fatal(err)
	}
	defer s.Close()
	s.SetStreamMode(true)
	s.SetNoDelay(1, 10, 2, 1)
	s.SetMtu(1350)

	key, resp := openTunnel(t, clientConn{ReadWriter: s}, "secret-token", targetBytes("0.0.0.0", 0, 3))
	if !bytes.Equal(resp, okReply) {
		t.Fatalf("reply % x", resp)
	}
	// Two packets: one to a name (the port follows the name directly) and one to an IPv4 address.
	var wpos, rpos int
	send := func(addr []byte, payload string) {
		p := append([]byte{1, 0}, addr...)
		p = binary.BigEndian.AppendUint16(p, uint16(eport))
		p = frame(append(p, payload...))
		refXOR(key, p, wpos)
		wpos += len(p)
		s.Write(p)
	}
	recv := func() []byte {
		s.SetReadDeadline(time.Now().Add(5 * time.Second))
		var h [4]byte
		if _, err := io.ReadFull(s, h[:]); err != nil {
			t.Fatal(err)
		}
		refXOR(key, h[:], rpos)
		rpos += 4
		p := make([]byte, binary.BigEndian.Uint32(h[:]))
		if _, err := io.ReadFull(s, p); err != nil {
			t.Fatal(err)
		}
		refXOR(key, p, rpos)
		rpos += len(p)
		return p
	}
	name := append([]byte{3, 8}, "udp.test"...)
	send(name, "one")
	want := append([]byte{1, 0}, name...)
	want = append(binary.BigEndian.AppendUint16(want, uint16(eport)), "echo:one"...)
	if got := recv(); !bytes.Equal(got, want) {
		t.Fatalf("reply packet % x, want % x", got, want)
	}
	send([]byte{1, 127, 0, 0, 1}, "two")
	want = binary.BigEndian.AppendUint16([]byte{1, 0, 1, 127, 0, 0, 1}, uint16(eport))
	want = append(want, "echo:two"...)
	if got := recv(); !bytes.Equal(got, want) {
		t.Fatalf("reply packet % x, want % x", got, want)
	}
	out.waitFor(t, "target udp 0.0.0.0:0 via=kcp", fmt.Sprintf("udp dest udp.test:%d", eport))
	if after := kcp.DefaultSnmp.Copy(); after.FECErrs != before.FECErrs {
		t.Fatalf("FEC errors: %d", after.FECErrs-before.FECErrs)
	}
}

// The node's word-at-a-time cipher must match the byte-at-a-time one at every
// length and stream position, across the key stream's wrap, in place or not.
func TestKeyStreamMatchesReference(t *testing.T) {
	key := []byte("0123456789abcdef")
	ks := newKeyStream(key)
	for _, n := range []int{0, 1, 7, 8, 31, 32, 33, 4095, 4096, 4097, 131072 + 13} {
		for _, pos := range []int{0, 1, 9, 4064, 4095, 4096, 123457} {
			src := make([]byte, n)
			rand.Read(src)
			want := append([]byte(nil), src...)
			refXOR(key, want, pos)

			got := make([]byte, n)
			if next := ks.xorTo(got, src, int64(pos)); next != int64(pos+n) || !bytes.Equal(got, want) {
				t.Fatalf("xorTo of %d bytes at %d: next %d, equal %v", n, pos, next, bytes.Equal(got, want))
			}
			ks.xor(src, int64(pos))
			if !bytes.Equal(src, want) {
				t.Fatalf("xor in place of %d bytes at %d differs", n, pos)
			}
		}
	}
}
