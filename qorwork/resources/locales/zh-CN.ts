<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en_US">
<context>
    <name>KAutoUpdater</name>
    <message>
        <source>Update</source>
        <translation>更新</translation>
    </message>
    <message>
        <source>The new version is ready to upgrade</source>
        <translation>新版本已就绪，可以升级</translation>
    </message>
    <message>
        <source>Install</source>
        <translation>立即安装</translation>
    </message>
    <message>
        <source>Later</source>
        <translation>稍后</translation>
    </message>
</context>
<context>
    <name>KBrowserLoadErrorHandler</name>
    <message>
        <source>Reload</source>
        <translation>重新加载</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
    <message>
        <source>Try reload to solve this problem.</source>
        <translation>尝试重新加载以解决此问题。</translation>
    </message>
    <message>
        <source>Try exit and reopen this application.</source>
        <translation>尝试退出并重新打开本应用。</translation>
    </message>
    <message>
        <source>Check the network connection</source>
        <translation>检查网络连接</translation>
    </message>
    <message>
        <source>Check the proxy server, firewall, and DNS configuration</source>
        <translation>检查代理服务器、防火墙和 DNS 设置</translation>
    </message>
    <message>
        <source>Aw, Snap!</source>
        <translation>哎呀，出错了！</translation>
    </message>
    <message>
        <source>Something went wrong while displaying this page.</source>
        <translation>显示此网页时出了点问题。</translation>
    </message>
    <message>
        <source>Server error</source>
        <translation>服务器错误</translation>
    </message>
    <message>
        <source>Can not reach server</source>
        <translation>无法连接到服务器</translation>
    </message>
    <message>
        <source>Please try the following:</source>
        <translation>请尝试以下操作：</translation>
    </message>
</context>
<context>
    <name>KConfigs</name>
    <message>
        <source>QorWork</source>
        <comment>Product Name</comment>
        <translation>Qor 云文档</translation>
    </message>
    <message>
        <source>Drive</source>
        <comment>Batch download default folder name</comment>
        <translation>下载</translation>
    </message>
</context>
<context>
    <name>KCustomUpdateMsgBox</name>
    <message>
        <source>Install</source>
        <translation>立即安装</translation>
    </message>
</context>
<context>
    <name>KDownloadManager</name>
    <message>
        <source>All files (*)</source>
        <translation>所有文件 (*)</translation>
    </message>
</context>
<context>
    <name>KxSystemTray</name>
    <message>
        <source>Show</source>
        <translation>显示主界面</translation>
    </message>
    <message>
        <source>About/Check for update</source>
        <translation>关于/检查更新</translation>
    </message>
    <message>
        <source>Extract app log</source>
        <translation>导出应用日志</translation>
    </message>
    <message>
        <source>Logout</source>
        <translation>退出登录</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>退出</translation>
    </message>
    <message>
        <source>Start to extract log</source>
        <translation>开始导出日志</translation>
    </message>
    <message>
        <source>Log extracted. Click to open the folder</source>
        <translation>日志已导出，点击打开所在文件夹</translation>
    </message>
    <message>
        <source>Failed to extract log, please try again</source>
        <translation>日志导出失败，请重试</translation>
    </message>
</context>
<context>
    <name>KxWindowTitleBar</name>
    <message>
        <source>Minimize</source>
        <translation>最小化</translation>
    </message>
    <message>
        <source>Restore</source>
        <translation>还原</translation>
    </message>
    <message>
        <source>Maximize</source>
        <translation>最大化</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
</context>
</TS>
