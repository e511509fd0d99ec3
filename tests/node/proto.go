package main

import (
	"bufio"
	"encoding/base64"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net"
	"strconv"
	"sync"
	"sync/atomic"
	"time"
	"unsafe"

	"github.com/vmihailenco/msgpack/v5"
)

const (
	maxFrame     = 1 << 20
	maxUDPPacket = 65535
	cmdConnect   = 1
	cmdUDP       = 3
	// relayBuffer is what one read of a relayed TCP stream may take: fewer,
	// larger reads and writes cost the node less per byte than io.Copy's 32 KiB.
	relayBuffer = 128 << 10
)

// tunnel is one accepted stream from a client, whatever the transport.
type tunnel interface {
	io.ReadWriteCloser
	// closeWrite passes a clean end of stream on to the client where the
	// transport can express one; otherwise it does nothing.
	closeWrite() error
}

// keyStream is the XOR stream both sides derive from the 16 handshake bytes.
type keyStream []byte

func newKeyStream(key []byte) keyStream {
	if len(key) < 16 {
		k := make([]byte, 16)
		copy(k, key)
		key = k
	}
	ks := make([]byte, 256*len(key))
	for i := range ks {
		ks[i] = key[i%len(key)] ^ byte(i%256)
	}
	return ks
}

// xor ciphers data in place from stream position pos and returns the next position.
func (ks keyStream) xor(data []byte, pos int64) int64 {
	return ks.xorTo(data, data, pos)
}

// xorTo writes src ciphered from stream position pos into dst, which may be src
// itself, and returns the next position.
func (ks keyStream) xorTo(dst, src []byte, pos int64) int64 {
	n := int64(len(ks))
	off := int(pos % n)
	dst = dst[:len(src)]
	for len(src) > 0 {
		k := ks[off:]
		if len(k) > len(src) {
			k = k[:len(src)]
		}
		xorBytes(dst[:len(k)], src[:len(k)], k)
		dst, src = dst[len(k):], src[len(k):]
		pos += int64(len(k))
		off = 0
	}
	return pos
}

// xorBytes sets dst to a XOR b, all three of one length. The node ciphers every
// byte it relays, so this goes a word at a time, four words per turn.
func xorBytes(dst, a, b []byte) {
	n := len(b)
	i := 0
	for ; i+32 <= n; i += 32 {
		d := (*[4]uint64)(unsafe.Pointer(&dst[i]))
		x := (*[4]uint64)(unsafe.Pointer(&a[i]))
		y := (*[4]uint64)(unsafe.Pointer(&b[i]))
		d[0], d[1], d[2], d[3] = x[0]^y[0], x[1]^y[1], x[2]^y[2], x[3]^y[3]
	}
	for ; i+8 <= n; i += 8 {
		binary.LittleEndian.PutUint64(dst[i:], binary.LittleEndian.Uint64(a[i:])^binary.LittleEndian.Uint64(b[i:]))
	}
	for ; i < n; i++ {
		dst[i] = a[i] ^ b[i]
	}
}

// cipherReader deciphers the client-to-node direction; positions start at 0 after the target record.
type cipherReader struct {
	r   io.Reader
	ks  keyStream
	pos int64
}

func (c *cipherReader) Read(p []byte) (int, error) {
	n, err := c.r.Read(p)
	if n > 0 {
		c.pos = c.ks.xor(p[:n], c.pos)
	}
	return n, err
}

// cipherWriter ciphers the node-to-client direction; the caller's buffer is left alone.
type cipherWriter struct {
	mu  sync.Mutex
	w   io.Writer
	ks  keyStream
	pos int64
	buf []byte
}

func (c *cipherWriter) Write(p []byte) (int, error) {
	c.mu.Lock()
	defer c.mu.Unlock()
	if cap(c.buf) < len(p) {
		c.buf = make([]byte, len(p))
	}
	b := c.buf[:len(p)]
	c.pos = c.ks.xorTo(b, p, c.pos)
	return c.w.Write(b)
}

func readFrame(r io.Reader, limit int) ([]byte, error) {
	var hdr [4]byte
	if _, err := io.ReadFull(r, hdr[:]); err != nil {
		return nil, err
	}
	n := binary.BigEndian.Uint32(hdr[:])
	if n > uint32(limit) {
		return nil, fmt.Errorf("frame of %d bytes over the limit of %d", n, limit)
	}
	b := make([]byte, n)
	if _, err := io.ReadFull(r, b); err != nil {
		return nil, err
	}
	return b, nil
}

// writeFrame sends the length and the payload as two writes, as the client does.
func writeFrame(w io.Writer, payload []byte) error {
	var hdr [4]byte
	binary.BigEndian.PutUint32(hdr[:], uint32(len(payload)))
	if _, err := w.Write(hdr[:]); err != nil {
		return err
	}
	_, err := w.Write(payload)
	return err
}

type handshakeRequest struct {
	Token     string `msgpack:"token"`
	RandomKey string `msgpack:"random_key"`
}

type handshakeResponse struct {
	Success bool   `msgpack:"success"`
	Message string `msgpack:"message"`
}

type targetInfo struct {
	Address      string `msgpack:"address"`
	Port         uint16 `msgpack:"port"`
	Command      uint8  `msgpack:"command"`
	ProtocolType uint8  `msgpack:"protocol_type"`
}

// mpReader walks MessagePack bytes and insists on the exact forms the client
// is meant to write, so that a near miss fails here rather than in the field.
type mpReader struct {
	b   []byte
	off int
}

func (m *mpReader) byte1() (byte, error) {
	if m.off >= len(m.b) {
		return 0, errors.New("truncated")
	}
	c := m.b[m.off]
	m.off++
	return c, nil
}

func (m *mpReader) take(n int) ([]byte, error) {
	if n < 0 || len(m.b)-m.off < n {
		return nil, errors.New("truncated")
	}
	s := m.b[m.off : m.off+n]
	m.off += n
	return s, nil
}

// str reads a string and checks it used the shortest of the forms the client writes.
func (m *mpReader) str() (string, error) {
	c, err := m.byte1()
	if err != nil {
		return "", err
	}
	var n int
	switch {
	case c >= 0xa0 && c <= 0xbf:
		n = int(c - 0xa0)
	case c == 0xd9:
		l, err := m.take(1)
		if err != nil {
			return "", err
		}
		n = int(l[0])
		if n < 32 {
			return "", fmt.Errorf("str8 used for a %d-byte string", n)
		}
	case c == 0xda:
		l, err := m.take(2)
		if err != nil {
			return "", err
		}
		n = int(binary.BigEndian.Uint16(l))
		if n < 256 {
			return "", fmt.Errorf("str16 used for a %d-byte string", n)
		}
	case c == 0xdb:
		l, err := m.take(4)
		if err != nil {
			return "", err
		}
		n = int(binary.BigEndian.Uint32(l))
		if n < 65536 {
			return "", fmt.Errorf("str32 used for a %d-byte string", n)
		}
	default:
		return "", fmt.Errorf("byte 0x%02x where a string was expected", c)
	}
	s, err := m.take(n)
	return string(s), err
}

func (m *mpReader) end() error {
	if m.off != len(m.b) {
		return fmt.Errorf("%d bytes after the map", len(m.b)-m.off)
	}
	return nil
}

func checkHandshakeBytes(b []byte) error {
	m := &mpReader{b: b}
	if c, _ := m.byte1(); c != 0x82 {
		return fmt.Errorf("handshake: map header 0x%02x, want 0x82", c)
	}
	if k, err := m.str(); err != nil || k != "token" {
		return fmt.Errorf("handshake: first key %q (%v), want \"token\"", k, err)
	}
	if _, err := m.str(); err != nil {
		return fmt.Errorf("handshake: token: %v", err)
	}
	if k, err := m.str(); err != nil || k != "random_key" {
		return fmt.Errorf("handshake: second key %q (%v), want \"random_key\"", k, err)
	}
	if c, _ := m.byte1(); c != 0xb8 {
		return fmt.Errorf("handshake: random_key header 0x%02x, want 0xb8 (24 characters)", c)
	}
	if _, err := m.take(24); err != nil {
		return fmt.Errorf("handshake: random_key: %v", err)
	}
	return m.end()
}

func checkTargetBytes(b []byte) error {
	m := &mpReader{b: b}
	if c, _ := m.byte1(); c != 0x84 {
		return fmt.Errorf("target: map header 0x%02x, want 0x84", c)
	}
	seen := map[string]bool{}
	for i := 0; i < 4; i++ {
		k, err := m.str()
		if err != nil {
			return fmt.Errorf("target: key: %v", err)
		}
		if seen[k] {
			return fmt.Errorf("target: key %q twice", k)
		}
		seen[k] = true
		switch k {
		case "address":
			if _, err := m.str(); err != nil {
				return fmt.Errorf("target: address: %v", err)
			}
		case "port":
			if c, _ := m.byte1(); c != 0xcd {
				return fmt.Errorf("target: port header 0x%02x, want 0xcd", c)
			}
			if _, err := m.take(2); err != nil {
				return fmt.Errorf("target: port: %v", err)
			}
		case "command", "protocol_type":
			if c, _ := m.byte1(); c != 0xcc {
				return fmt.Errorf("target: %s header 0x%02x, want 0xcc", k, c)
			}
			if _, err := m.take(1); err != nil {
				return fmt.Errorf("target: %s: %v", k, err)
			}
		default:
			return fmt.Errorf("target: unexpected key %q", k)
		}
	}
	return m.end()
}

// encodeResponse builds the handshake reply. With frameSize > 0 it pads the map
// with an extra key so that the payload is exactly frameSize bytes; the keys then
// come in another order, which a reader must tolerate.
func encodeResponse(ok bool, msg string, frameSize int) ([]byte, error) {
	if frameSize <= 0 {
		return msgpack.Marshal(&handshakeResponse{Success: ok, Message: msg})
	}
	enc := func(pad int) ([]byte, error) {
		return msgpack.Marshal(&struct {
			Message string `msgpack:"message"`
			Padding []byte `msgpack:"padding"`
			Success bool   `msgpack:"success"`
		}{msg, make([]byte, pad), ok})
	}
	base, err := enc(0)
	if err != nil {
		return nil, err
	}
	// The bin header grows from 2 to 3 to 5 bytes with the length; try each.
	for _, extra := range []int{0, 1, 3} {
		pad := frameSize - len(base) - extra
		if pad < 0 {
			continue
		}
		b, err := enc(pad)
		if err != nil {
			return nil, err
		}
		if len(b) == frameSize {
			return b, nil
		}
	}
	return nil, fmt.Errorf("cannot pad the reply to %d bytes", frameSize)
}

// resolver maps target names to loopback addresses; the node never dials out
// of the machine, whatever a client asks for.
type resolver map[string]string

func (r resolver) String() string { return fmt.Sprint(map[string]string(r)) }

func (r resolver) Set(v string) error {
	for i := 0; i < len(v); i++ {
		if v[i] == '=' {
			r[v[:i]] = v[i+1:]
			return nil
		}
	}
	return fmt.Errorf("want name=ip, got %q", v)
}

func (r resolver) lookup(host string) (net.IP, error) {
	if a, ok := r[host]; ok {
		host = a
	} else if host == "localhost" {
		host = "127.0.0.1"
	}
	ip := net.ParseIP(host)
	if ip == nil {
		return nil, fmt.Errorf("name %q is not mapped (use -resolve)", host)
	}
	if !ip.IsLoopback() {
		return nil, fmt.Errorf("%s is not a loopback address", ip)
	}
	return ip, nil
}

type node struct {
	out           *output
	token         string
	lenient       bool
	replyMsgOK    string
	replyMsgBad   string
	replyFrame    int
	resolve       resolver
	handshakeWait time.Duration
	// Tunnels being served now, and since the start: what a client leaves open shows here.
	open, opened int64
}

// serve runs the whole node protocol on one accepted tunnel and closes it.
func (n *node) serve(t tunnel, via string) {
	atomic.AddInt64(&n.opened, 1)
	atomic.AddInt64(&n.open, 1)
	defer atomic.AddInt64(&n.open, -1)
	defer t.Close()
	timer := time.AfterFunc(n.handshakeWait, func() { t.Close() })
	r := bufio.NewReaderSize(t, 32*1024)

	req, err := readFrame(r, maxFrame)
	if err != nil {
		n.out.printf("protocol error %s: handshake: %v", via, err)
		timer.Stop()
		return
	}
	if !n.lenient {
		if err := checkHandshakeBytes(req); err != nil {
			n.out.printf("protocol error %s: %v", via, err)
			timer.Stop()
			return
		}
	}
	var hr handshakeRequest
	if err := msgpack.Unmarshal(req, &hr); err != nil {
		n.out.printf("protocol error %s: handshake: %v", via, err)
		timer.Stop()
		return
	}
	key, err := base64.StdEncoding.DecodeString(hr.RandomKey)
	if err != nil || len(key) == 0 || (!n.lenient && len(key) != 16) {
		n.out.printf("protocol error %s: random_key %q does not decode to 16 bytes", via, hr.RandomKey)
		timer.Stop()
		return
	}
	ks := newKeyStream(key)

	if hr.Token != n.token {
		n.out.printf("auth failed %s", via)
		timer.Reset(2 * time.Second)
		if resp, err := encodeResponse(false, n.replyMsgBad, n.replyFrame); err == nil {
			ks.xor(resp, 0)
			writeFrame(t, resp)
		}
		t.closeWrite()
		// Give the client the chance to read the reply before the close.
		io.Copy(io.Discard, io.LimitReader(r, 1<<16))
		timer.Stop()
		return
	}
	resp, err := encodeResponse(true, n.replyMsgOK, n.replyFrame)
	if err != nil {
		n.out.printf("error %s: %v", via, err)
		timer.Stop()
		return
	}
	ks.xor(resp, 0)
	if err := writeFrame(t, resp); err != nil {
		n.out.printf("error %s: writing reply: %v", via, err)
		timer.Stop()
		return
	}

	tb, err := readFrame(r, maxFrame)
	timer.Stop()
	if err != nil {
		n.out.printf("protocol error %s: target: %v", via, err)
		return
	}
	ks.xor(tb, 0)
	if !n.lenient {
		if err := checkTargetBytes(tb); err != nil {
			n.out.printf("protocol error %s: %v", via, err)
			return
		}
	}
	var ti targetInfo
	if err := msgpack.Unmarshal(tb, &ti); err != nil {
		n.out.printf("protocol error %s: target: %v", via, err)
		return
	}
	target := net.JoinHostPort(ti.Address, strconv.Itoa(int(ti.Port)))
	switch {
	case ti.Command == cmdConnect && ti.ProtocolType == 0:
		n.out.printf("target tcp %s via=%s", target, via)
		n.relayTCP(t, r, ks, target, via)
	case ti.Command == cmdUDP && ti.ProtocolType == 1:
		n.out.printf("target udp %s via=%s", target, via)
		n.relayUDP(t, r, ks, target)
	default:
		n.out.printf("protocol error %s: command %d with protocol_type %d", via, ti.Command, ti.ProtocolType)
	}
}

func (n *node) relayTCP(t tunnel, r io.Reader, ks keyStream, target, via string) {
	host, port, _ := net.SplitHostPort(target)
	ip, err := n.resolve.lookup(host)
	if err != nil {
		n.out.printf("dial failed tcp %s: %v", target, err)
		return
	}
	c, err := net.DialTimeout("tcp", net.JoinHostPort(ip.String(), port), 10*time.Second)
	if err != nil {
		n.out.printf("dial failed tcp %s: %v", target, err)
		return
	}
	dst := c.(*net.TCPConn)
	defer dst.Close()

	type result struct {
		n   int64
		err error
	}
	up := make(chan result, 1)
	go func() {
		// Past the TCP socket's own ReadFrom, whose buffer is 32 KiB.
		nn, err := io.CopyBuffer(struct{ io.Writer }{dst}, &cipherReader{r: r, ks: ks}, make([]byte, relayBuffer))
		if err == nil {
			// The client ended its side cleanly: pass the end on to the target.
			dst.CloseWrite()
		} else {
			dst.Close()
		}
		up <- result{nn, err}
	}()
	w := &cipherWriter{w: t, ks: ks}
	down, derr := io.CopyBuffer(w, dst, make([]byte, relayBuffer))
	if derr == nil {
		t.closeWrite()
	} else {
		t.Close()
	}
	u := <-up
	n.out.printf("relay end tcp %s up=%d down=%d via=%s", target, u.n, down, via)
}

// udpOrigin is a destination as the client named it, so replies can carry the same name back.
type udpOrigin struct {
	atyp byte
	addr string
	port uint16
}

func parseUDPPacket(p []byte) (udpOrigin, []byte, error) {
	var o udpOrigin
	if len(p) < 4 || p[0] != 1 {
		return o, nil, errors.New("short packet or type not 1")
	}
	o.atyp = p[2]
	rest := p[3:]
	switch o.atyp {
	case 1:
		if len(rest) < 4 {
			return o, nil, errors.New("short IPv4 address")
		}
		o.addr = net.IP(rest[:4]).String()
		rest = rest[4:]
	case 3:
		l := int(rest[0])
		if len(rest) < 1+l {
			return o, nil, errors.New("short name")
		}
		o.addr = string(rest[1 : 1+l])
		rest = rest[1+l:]
	case 4:
		if len(rest) < 16 {
			return o, nil, errors.New("short IPv6 address")
		}
		o.addr = net.IP(rest[:16]).String()
		rest = rest[16:]
	default:
		return o, nil, fmt.Errorf("address type %d", o.atyp)
	}
	if len(rest) < 2 {
		return o, nil, errors.New("no port")
	}
	o.port = binary.BigEndian.Uint16(rest)
	return o, rest[2:], nil
}

func encodeUDPPacket(o udpOrigin, data []byte) []byte {
	b := make([]byte, 0, 4+3+1+len(o.addr)+16+2+len(data))
	b = append(b, 0, 0, 0, 0, 1, 0, o.atyp)
	switch o.atyp {
	case 1:
		b = append(b, net.ParseIP(o.addr).To4()...)
	case 3:
		b = append(b, byte(len(o.addr)))
		b = append(b, o.addr...)
	case 4:
		b = append(b, net.ParseIP(o.addr).To16()...)
	}
	b = binary.BigEndian.AppendUint16(b, o.port)
	b = append(b, data...)
	binary.BigEndian.PutUint32(b, uint32(len(b)-4))
	return b
}

// relayUDP carries framed datagrams between the tunnel and loopback UDP targets.
func (n *node) relayUDP(t tunnel, r io.Reader, ks keyStream, target string) {
	cr := &cipherReader{r: r, ks: ks}
	w := &cipherWriter{w: t, ks: ks}

	var mu sync.Mutex
	origins := map[string]udpOrigin{}
	socks := map[bool]*net.UDPConn{}
	done := make(chan struct{})
	defer close(done)
	defer func() {
		mu.Lock()
		for _, s := range socks {
			s.Close()
		}
		mu.Unlock()
	}()

	readBack := func(s *net.UDPConn) {
		buf := make([]byte, 65535)
		for {
			nn, from, err := s.ReadFromUDP(buf)
			if err != nil {
				return
			}
			mu.Lock()
			o, ok := origins[from.String()]
			mu.Unlock()
			if !ok {
				o = udpOrigin{atyp: 1, addr: from.IP.String(), port: uint16(from.Port)}
				if from.IP.To4() == nil {
					o.atyp = 4
				}
			}
			if _, err := w.Write(encodeUDPPacket(o, buf[:nn])); err != nil {
				return
			}
		}
	}
	sockFor := func(ip net.IP) (*net.UDPConn, error) {
		v4 := ip.To4() != nil
		mu.Lock()
		defer mu.Unlock()
		if s := socks[v4]; s != nil {
			return s, nil
		}
		laddr := &net.UDPAddr{IP: net.IPv6loopback}
		if v4 {
			laddr = &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)}
		}
		s, err := net.ListenUDP("udp", laddr)
		if err != nil {
			return nil, err
		}
		socks[v4] = s
		go readBack(s)
		return s, nil
	}

	var packets int
	for {
		p, err := readFrame(cr, maxUDPPacket)
		if err != nil {
			n.out.printf("relay end udp %s packets=%d", target, packets)
			return
		}
		o, data, err := parseUDPPacket(p)
		if err == nil && !n.lenient && p[1] != 0 {
			err = fmt.Errorf("fragment %d, the client sends 0", p[1])
		}
		if err != nil {
			n.out.printf("protocol error udp: %v", err)
			continue
		}
		dest := net.JoinHostPort(o.addr, strconv.Itoa(int(o.port)))
		ip, err := n.resolve.lookup(o.addr)
		if err != nil {
			n.out.printf("dial failed udp %s: %v", dest, err)
			continue
		}
		s, err := sockFor(ip)
		if err != nil {
			n.out.printf("error udp socket: %v", err)
			continue
		}
		ua := &net.UDPAddr{IP: ip, Port: int(o.port)}
		mu.Lock()
		if _, seen := origins[ua.String()]; !seen {
			n.out.printf("udp dest %s", dest)
		}
		origins[ua.String()] = o
		mu.Unlock()
		s.WriteToUDP(data, ua)
		packets++
	}
}
